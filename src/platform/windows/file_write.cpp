// The whole-file writes over kernel32. Each content goes to a temporary file in its target's
// folder, written and flushed, which then replaces the target in one rename: a reader sees the
// old file or the new one. Everything that is likely to fail (no such folder, no permission, a
// full disk) fails while only temporary files exist.
//
// The temporary name is never longer than the target's own name, so a path that the system
// accepts for the target is accepted for the temporary file too. Of two files, the old first
// file is kept under a second name (a hard link, or a rename where links are not supported)
// until the second file is in place; if the second cannot be put in place, it is moved back.
#include "platform/platform.h"
#include "platform/staged_writes.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// aclapi.h needs the types of windows.h.
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarvex::platform {
namespace {

// Reading, writing and replacing (DELETE lets a later write rename over the file); no execution.
constexpr DWORD kOwnerRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
constexpr int kNameAttempts = 100;
constexpr std::size_t kLongestTemporaryName = 8;

// A security descriptor whose protected DACL grants the process's user alone kOwnerRights.
class OwnerOnlySecurity {
  public:
    bool Build() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return false;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) {
            CloseHandle(token);
            return false;
        }
        user_.assign(size, 0);
        const BOOL gotUser = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!gotUser) {
            return false;
        }
        TOKEN_USER tokenUser{};
        std::memcpy(&tokenUser, user_.data(), sizeof tokenUser);
        PSID sid = tokenUser.User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.assign(aclSize, 0);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, kOwnerRights, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return false;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return true;
    }

    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  private:
    std::vector<std::uint8_t> user_;
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Where the last component of a path starts: after the last separator, or after a drive's
// colon ("C:key.pem").
std::size_t NameStart(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i]) || (i == 1 && path[i] == ':')) {
            start = i + 1;
        }
    }
    return start;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The names that Windows maps to devices in every folder, with any extension or trailing
// spaces: NUL, NUL.txt, "nul .pem", C:\keys\com1.pem all name a device, not a file.
bool IsDeviceName(std::string_view path) {
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
        return true;  // the device namespace
    }
    std::string_view name = path.substr(NameStart(path));
    name = name.substr(0, std::min(name.find('.'), name.find(':')));
    while (!name.empty() && name.back() == ' ') {
        name.remove_suffix(1);
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (EqualsIgnoringCase(name, device)) {
            return true;
        }
    }
    return name.size() == 4 &&
           (EqualsIgnoringCase(name.substr(0, 3), "COM") ||
            EqualsIgnoringCase(name.substr(0, 3), "LPT")) &&
           name[3] >= '1' && name[3] <= '9';
}

// A fresh name for a file in the folder of path, no longer than the target's own name.
std::string TemporaryNameBeside(std::string_view path) {
    static std::atomic<std::uint32_t> counter{0};
    constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::size_t start = NameStart(path);
    const std::size_t length =
        std::clamp<std::size_t>(path.size() - start, 1, kLongestTemporaryName);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                         counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull;
    std::string name(path.substr(0, start));
    for (std::size_t i = 0; i < length; ++i) {
        if (i == 0 && length > 1) {
            name += '~';
            continue;
        }
        name += kAlphabet[seed % 36];
        seed /= 36;
    }
    return name;
}

bool WriteAll(HANDLE file, std::span<const std::uint8_t> content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(content.size(), std::numeric_limits<DWORD>::max() / 2));
        DWORD written = 0;
        if (!WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        content = content.subspan(written);
    }
    return FlushFileBuffers(file) != FALSE;
}

class Handle {
  public:
    explicit Handle(HANDLE value) noexcept : value_(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) {
            CloseHandle(value_);
        }
    }
    bool valid() const noexcept { return value_ != INVALID_HANDLE_VALUE && value_ != nullptr; }
    HANDLE get() const noexcept { return value_; }

  private:
    HANDLE value_;
};

// The final path of an open file, in the form the ANSI functions take (no \\?\ prefix where
// the path has a drive letter or is a UNC path).
bool FinalPathOf(HANDLE file, std::string& path) {
    std::string buffer(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleA(
            file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return false;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    if (buffer.starts_with("\\\\?\\UNC\\")) {
        path = "\\\\" + buffer.substr(8);
    } else if (buffer.starts_with("\\\\?\\") && buffer.size() >= 6 && buffer[5] == ':') {
        path = buffer.substr(4);
    } else {
        path = buffer;
    }
    return true;
}

// One file on its way to its target; whatever temporary file is still held is removed on
// destruction.
class StagedFile {
  public:
    // Not yet serialised against other writers of the same targets.
    struct PlacementLock {
        bool Acquire(StagedFile&, StagedFile&) noexcept { return true; }
    };

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        Forget();
        if (!temporary_.empty()) {
            DeleteFileA(temporary_.c_str());
        }
    }

    // Finds the file to replace or create: links are followed, and anything but a regular
    // file (a folder, a device, a pipe) is refused.
    bool Resolve(const char* path) {
        if (path == nullptr || path[0] == '\0') {
            return false;
        }
        target_ = path;
        if (IsSeparator(target_.back()) || IsDeviceName(target_)) {
            return false;
        }
        const DWORD attributes = GetFileAttributesA(target_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Nothing there yet; a missing folder fails when the temporary file is made.
            return GetLastError() == ERROR_FILE_NOT_FOUND;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            return false;
        }
        // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link is followed; a link that leads
        // nowhere fails here and is refused rather than replaced.
        existing_ = CreateFileA(target_.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (existing_ == INVALID_HANDLE_VALUE) {
            existing_ = CreateFileA(target_.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        }
        if (existing_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileType(existing_) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(existing_, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            Forget();
            return false;
        }
        // The file behind any links is the one to replace; its final path is where it lives.
        std::string final;
        if (FinalPathOf(existing_, final)) {
            target_ = std::move(final);
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            Forget();
            return false;
        }
        exists_ = true;
        return !IsDeviceName(target_);
    }

    bool Stage(std::span<const std::uint8_t> content, FileAccess access) {
        OwnerOnlySecurity ownerOnly;
        SECURITY_ATTRIBUTES* security = nullptr;
        if (access == FileAccess::OwnerOnly) {
            if (!ownerOnly.Build()) {
                Forget();
                return false;
            }
            security = ownerOnly.Attributes();
        }
        const bool keepAccessList = access == FileAccess::Shared && exists_;
        HANDLE file = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
            std::string name = TemporaryNameBeside(target_);
            file = CreateFileA(name.c_str(), GENERIC_WRITE | (keepAccessList ? WRITE_DAC : 0), 0,
                               security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                temporary_ = std::move(name);
            } else if (GetLastError() != ERROR_FILE_EXISTS &&
                       GetLastError() != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
        if (file == INVALID_HANDLE_VALUE) {
            Forget();
            return false;
        }
        if (keepAccessList) {
            KeepAccessListOf(file);
        }
        Forget();
        const bool written = WriteAll(file, content);
        return CloseHandle(file) != FALSE && written;
    }

    bool PutInPlace(bool keepOld) {
        if (keepOld && exists_) {
            std::string backup;
            for (int attempt = 0; attempt < kNameAttempts && backup.empty(); ++attempt) {
                std::string name = TemporaryNameBeside(target_);
                if (CreateHardLinkA(name.c_str(), target_.c_str(), nullptr)) {
                    backup = std::move(name);
                } else if (GetLastError() != ERROR_FILE_EXISTS &&
                           GetLastError() != ERROR_ALREADY_EXISTS) {
                    break;
                }
            }
            if (backup.empty()) {
                // No hard links here: the old file moves aside, and back if the new one fails.
                for (int attempt = 0; attempt < kNameAttempts && backup.empty(); ++attempt) {
                    std::string name = TemporaryNameBeside(target_);
                    if (MoveFileExA(target_.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
                        backup = std::move(name);
                    } else if (GetLastError() != ERROR_FILE_EXISTS &&
                               GetLastError() != ERROR_ALREADY_EXISTS) {
                        return false;
                    }
                }
                if (backup.empty()) {
                    return false;
                }
            }
            backup_ = std::move(backup);
        }
        // A target that was not there must not be one that someone else has made meanwhile:
        // Undo would remove it.
        const DWORD flags =
            MOVEFILE_WRITE_THROUGH | (keepOld && !exists_ ? 0 : MOVEFILE_REPLACE_EXISTING);
        if (!MoveFileExA(temporary_.c_str(), target_.c_str(), flags)) {
            if (!backup_.empty()) {
                MoveFileExA(backup_.c_str(), target_.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
                backup_.clear();
            }
            return false;
        }
        temporary_.clear();
        placed_ = true;
        return true;
    }

    void Undo() {
        if (!placed_) {
            return;
        }
        if (!backup_.empty()) {
            if (MoveFileExA(backup_.c_str(), target_.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                backup_.clear();
            }
        } else if (!exists_) {
            DeleteFileA(target_.c_str());
        }
        placed_ = false;
    }

    void Commit() {
        if (!backup_.empty()) {
            DeleteFileA(backup_.c_str());
            backup_.clear();
        }
    }

    bool SameEntryAs(const StagedFile& other) const {
        return EqualsIgnoringCase(FullPath(target_), FullPath(other.target_));
    }

  private:
    static std::string FullPath(const std::string& path) {
        std::string full(MAX_PATH, '\0');
        DWORD length =
            GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length >= full.size()) {
            full.resize(length);
            length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                      nullptr);
        }
        full.resize(length < full.size() ? length : 0);
        return full.empty() ? path : full;
    }

    // A new file in the same folder inherits the same access list as the file it replaces; a
    // file whose list was set apart from its folder's (protected from inheritance) passes that
    // list on to its replacement. When it cannot be read or set, the replacement keeps the list
    // its folder gives it: a public key file holds nothing secret.
    void KeepAccessListOf(HANDLE file) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(existing_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
            return;
        }
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
            (control & SE_DACL_PROTECTED) != 0) {
            SetSecurityInfo(file, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
        }
        LocalFree(descriptor);
    }

    void Forget() {
        if (existing_ != INVALID_HANDLE_VALUE) {
            CloseHandle(existing_);
            existing_ = INVALID_HANDLE_VALUE;
        }
    }

    std::string target_;
    bool exists_ = false;
    HANDLE existing_ = INVALID_HANDLE_VALUE;
    std::string temporary_;
    std::string backup_;
    bool placed_ = false;
};

}  // namespace

bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept {
    return detail::WriteWholeFileWith<StagedFile>(path, content, access);
}

bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept {
    return detail::WriteFilePairWith<StagedFile>(first, second);
}

}  // namespace qarvex::platform
