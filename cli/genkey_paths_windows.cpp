// genkey's paths on Windows, resolved as the library's file write resolves them: the names
// that Windows maps to devices are refused in every folder, an existing entry is opened with
// its links followed (a link that leads nowhere is refused, not replaced), and anything but a
// file on a disk is refused; two paths name one file when their full paths match without
// regard to case or when they are two links to one file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "genkey_paths.h"

namespace qarvex::cli {
namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// After the last separator, or after a drive's colon ("C:key.pem").
std::size_t NameStart(std::string_view path) {
    // Every character is scanned, so the last separator wins. A colon counts only at index 1:
    // "C:key.pem" gives 2, "C:\keys\a.pem" gives 8, and the colon of a stream such as "a.pem:s"
    // never starts the name.
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i]) || (i == 1 && path[i] == ':')) {
            start = i + 1;
        }
    }
    return start;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // The size check comes first so std::equal never reads past b. The cast to unsigned char keeps
    // std::toupper away from negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The device a path names (NUL, nul.pem, "con .txt", C:\keys\com1.pem, \\.\anything), or ""
// for a file: the same names the library refuses.
std::string DeviceName(std::string_view path) {
    // Everything after the four-character device-namespace prefix is returned as the device, so
    // any such path is refused. "\\.\" alone gives "", but the constructor has already refused it
    // for ending in a separator.
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
        return std::string(path.substr(4));
    }
    std::string_view name = path.substr(NameStart(path));
    // The name is cut at the first '.' or ':', and when neither occurs the whole name is kept. For
    // example "con .txt" becomes "con ", then "con" once the spaces are trimmed, and "nul.pem"
    // becomes "nul".
    name = name.substr(0, std::min(name.find('.'), name.find(':')));
    while (!name.empty() && name.back() == ' ') {
        name.remove_suffix(1);
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (EqualsIgnoringCase(name, device)) {
            // The name is returned as the path spells it ("nul"), not as the list spells it.
            return std::string(name);
        }
    }
    // Only COM1 to COM9 and LPT1 to LPT9 match here; "COM0" and "COM10" pass as file names.
    const bool numbered = name.size() == 4 &&
                          (EqualsIgnoringCase(name.substr(0, 3), "COM") ||
                           EqualsIgnoringCase(name.substr(0, 3), "LPT")) &&
                          name[3] >= '1' && name[3] <= '9';
    return numbered ? std::string(name) : std::string();
}

std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
    // through the buffer argument, hence the cast of &text. That buffer has to be released with
    // LocalFree.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length != 0 && text != nullptr ? std::string(text, length) : "";
    if (text != nullptr) {
        LocalFree(text);
    }
    // Trailing line breaks, spaces and the final period are trimmed so the text reads mid-sentence
    // after "cannot write X: ".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

std::string FullPath(const std::string& path) {
    std::string full(MAX_PATH, '\0');
    DWORD length =
        GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A length of at least the buffer size is the size needed. The buffer grows to that size and
    // the call is made once more.
    if (length >= full.size()) {
        full.resize(length);
        length =
            GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    // When the call fails (0) or still does not fit, the length is taken as 0, and the path is
    // returned unchanged.
    full.resize(length < full.size() ? length : 0);
    return full.empty() ? path : full;
}

// The final path of an open file, without the \\?\ prefix where a drive letter follows.
std::string FinalPathOf(HANDLE file) {
    std::string buffer(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleA(
            file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        // A length of 0 means the call failed. The constructor takes the resulting empty string to
        // mean that no final path is known.
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // "\\?\UNC\server\share\k.pem" becomes "\\server\share\k.pem", since substr(8) drops the
    // eight-character prefix.
    if (buffer.starts_with("\\\\?\\UNC\\")) {
        return "\\\\" + buffer.substr(8);
    }
    // "\\?\C:\keys\k.pem" has ':' at index 5 and becomes "C:\keys\k.pem". Other prefixed forms,
    // such as volume names, are kept whole.
    if (buffer.starts_with("\\\\?\\") && buffer.size() >= 6 && buffer[5] == ':') {
        return buffer.substr(4);
    }
    return buffer;
}

class ResolvedPath {
  public:
    // target_ starts as the given text, so a file that does not exist yet is compared and shown by
    // its own spelling.
    explicit ResolvedPath(std::string_view given) : given_(given), target_(given) {
        if (given_.empty()) {
            Fail("an empty path names no file");
        }
        if (IsSeparator(given_.back())) {
            Fail(given_ + " ends in a slash: it names a folder, not a file");
        }
        // Device names are checked on the text itself, before any system call touches the path.
        if (const std::string device = DeviceName(given_); !device.empty()) {
            Fail(given_ + " names the Windows device " + device + ", not a file");
        }
        const DWORD attributes = GetFileAttributesA(given_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                // exists_ stays false. Only this error is taken as a new file; a missing folder
                // gives ERROR_PATH_NOT_FOUND instead.
                return;  // a new file in a folder that exists
            }
            if (error == ERROR_PATH_NOT_FOUND) {
                Fail("the folder of " + given_ + " does not exist");
            }
            Fail("cannot write " + given_ + ": " + SystemMessage(error));
        }
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A folder that is a reparse point is not refused yet. It is opened below, and what it
        // leads to is judged there.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
            Fail(given_ + " is a folder, not a file");
        }
        // FILE_FLAG_BACKUP_SEMANTICS lets folders open too, so a link to a folder can be reported
        // as one. The second try asks only for FILE_READ_ATTRIBUTES, for when READ_CONTROL is
        // denied.
        HANDLE file = CreateFileA(given_.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            file = CreateFileA(given_.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        }
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // Any failure to open a link is refused here rather than taken as a file to create.
            if (link) {
                Fail(given_ + " is a link that leads nowhere; name the file itself");
            }
            Fail("cannot write " + given_ + ": " + SystemMessage(error));
        }
        BY_HANDLE_FILE_INFORMATION info{};
        // Every query is made before CloseHandle and judged after it, so no Fail call leaves the
        // handle open.
        const DWORD type = GetFileType(file);
        const bool gotInfo = GetFileInformationByHandle(file, &info) != FALSE;
        const std::string final = FinalPathOf(file);
        CloseHandle(file);
        if (type == FILE_TYPE_PIPE) {
            Fail(given_ + " is a pipe, not a file");
        }
        if (type != FILE_TYPE_DISK) {
            Fail(given_ + " is a device, not a file");
        }
        // A failed information query is reported as a folder as well.
        if (!gotInfo || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            Fail(given_ + (link ? " is a link to a folder" : " is a folder") + ", not a file");
        }
        if (final.empty() && link) {
            Fail("cannot write " + given_ + ": where its link leads cannot be found");
        }
        if (!final.empty()) {
            target_ = final;
        }
        // The check runs again on the resolved path, because a link can lead to a device name.
        if (const std::string device = DeviceName(target_); !device.empty()) {
            Fail(Shown() + " names the Windows device " + device + ", not a file");
        }
        exists_ = true;
        volume_ = info.dwVolumeSerialNumber;
        // The volume serial and the 64-bit index together identify the file across hard links; for
        // example, a high word of 1 and a low word of 2 give 0x100000002.
        index_ = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }

    bool SameFileAs(const ResolvedPath& other) const {
        // Comparing full paths without regard to case catches "k.pem" against ".\K.PEM" even when
        // neither exists yet. The file identities are compared only when both files exist.
        return EqualsIgnoringCase(FullPath(target_), FullPath(other.target_)) ||
               (exists_ && other.exists_ && volume_ == other.volume_ && index_ == other.index_);
    }

    std::string Shown() const {
        return EqualsIgnoringCase(FullPath(target_), FullPath(given_))
                   ? given_
                   : given_ + " (a link to " + target_ + ")";
    }

  private:
    std::string given_;
    std::string target_;
    bool exists_ = false;
    DWORD volume_ = 0;
    std::uint64_t index_ = 0;
};

}  // namespace

// Both paths are resolved before they are compared, and the public path first, so its fault is the
// one reported when both have one.
void CheckKeyPairPaths(std::string_view publicPath, std::string_view privatePath) {
    const ResolvedPath publicFile(publicPath);
    const ResolvedPath privateFile(privatePath);
    if (publicFile.SameFileAs(privateFile)) {
        Fail(publicFile.Shown() + " and " + privateFile.Shown() + " name the same file");
    }
}

}  // namespace qarvex::cli
