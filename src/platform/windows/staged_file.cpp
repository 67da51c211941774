#include "platform/windows/staged_file.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/windows/access_lists.h"
#include "platform/windows/held_files.h"
#include "platform/windows/reparse_tags.h"
#include "platform/windows/wide_paths.h"

namespace qarvex::platform::windows {
namespace {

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

}  // namespace

StagedFile::~StagedFile() {
    Forget();
    if (staged_ != INVALID_HANDLE_VALUE) {
        const bool marked = !keepStaged_ && DeleteOpenFile(staged_);
        CloseHandle(staged_);
        if (!marked && !keepStaged_) {
            DeletePath(temporary_);
        }
    }
    // A backup still here holds the old file that could not go back: it stays.
    if (backupCopy_ != INVALID_HANDLE_VALUE) {
        CloseHandle(backupCopy_);
    }
    if (folder_ != INVALID_HANDLE_VALUE) {
        CloseHandle(folder_);
    }
}

bool StagedFile::Refuse(PathFault fault, DWORD error, std::wstring_view detail) {
    report_.fault = fault;
    report_.systemError = error;
    report_.detail = AnsiFromWide(detail);
    SetLastError(error);
    return false;
}

bool StagedFile::Resolve(const char* path) {
    report_ = {};
    std::wstring given;
    if (path == nullptr || path[0] == '\0') {
        return Refuse(PathFault::Empty);
    }
    if (!WideFromAnsi(path, given)) {
        return Refuse(PathFault::System, ERROR_NO_UNICODE_TRANSLATION);
    }
    if (IsSeparator(given.back())) {
        return Refuse(PathFault::EndsInSeparator);
    }
    if (const std::wstring device = DeviceNameIn(given); !device.empty()) {
        return Refuse(PathFault::DeviceName, 0, device);
    }
    if (!ExtendedFullPath(given, target_)) {
        return Refuse(PathFault::System, GetLastError());
    }
    if (const std::wstring device = DeviceNameIn(target_); !device.empty()) {
        return Refuse(PathFault::DeviceName, 0, device);
    }
    const std::wstring full = target_;
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Nothing there yet; a missing folder fails here or when the temporary file is made.
        const DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) {
            return Refuse(PathFault::FolderMissing, error);
        }
        if (error != ERROR_FILE_NOT_FOUND || !ResolveFolder()) {
            return Refuse(PathFault::System, error);
        }
        OpenFolder();
        return true;
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
        return Refuse(PathFault::Folder, ERROR_DIRECTORY);
    }
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link is followed; a link that leads
    // nowhere fails here and is refused rather than replaced.
    existing_ = CreateFileW(target_.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing_ == INVALID_HANDLE_VALUE) {
        existing_ = CreateFileW(target_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    if (existing_ == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return Refuse(link ? PathFault::LinkLeadsNowhere : PathFault::System, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(existing_);
    if (type != FILE_TYPE_DISK) {
        Forget();
        return Refuse(type == FILE_TYPE_PIPE ? PathFault::Pipe : PathFault::Device);
    }
    if (!GetFileInformationByHandle(existing_, &info)) {
        const DWORD error = GetLastError();
        Forget();
        return Refuse(PathFault::System, error);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        Forget();
        return Refuse(link ? PathFault::LinkToFolder : PathFault::Folder, ERROR_DIRECTORY);
    }
    volume_ = info.dwVolumeSerialNumber;
    index_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The file behind any links is the one to replace; its final path is where it lives.
    std::wstring final;
    if (FinalPathOf(existing_, final)) {
        target_ = std::move(final);
    } else if (link) {
        Forget();
        return Refuse(PathFault::LinkTargetUnknown);
    }
    exists_ = true;
    if (!SamePathText(full, target_)) {
        report_.resolved = AnsiFromWide(DisplayedPath(target_));
    }
    if (const std::wstring device = DeviceNameIn(target_); !device.empty()) {
        return Refuse(PathFault::DeviceName, 0, device);
    }
    OpenFolder();
    return true;
}

// A file yet to be made is named by its folder's final path and its own name, so that every
// spelling of the folder (links, junctions, short names, case) gives the one path that a writer
// of the existing file finds.
bool StagedFile::ResolveFolder() {
    const std::size_t start = NameStart(target_);
    if (start == 0 || start >= target_.size()) {
        return false;
    }
    const HANDLE folder =
        CreateFileW(target_.substr(0, start).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return true;  // the path as given; the temporary file tells whether the folder exists
    }
    std::wstring final;
    if (GetFileType(folder) == FILE_TYPE_DISK && FinalPathOf(folder, final)) {
        if (!IsSeparator(final.back())) {
            final += L'\\';
        }
        target_ = final + target_.substr(start);
    }
    CloseHandle(folder);
    return true;
}

// The folder that the target is in, held until the end: Commit flushes this one, wherever it has
// been moved or whatever the current folder has become. FILE_ADD_FILE (the folder's write data
// access), which making the temporary file needs as well, is what a flush asks of the handle.
void StagedFile::OpenFolder() {
    folder_ = OpenFolderAt(target_);
}

HANDLE StagedFile::OpenFolderAt(const std::wstring& target) {
    const std::wstring folder = target.substr(0, NameStart(target));
    const HANDLE handle =
        CreateFileW(folder.c_str(), FILE_ADD_FILE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

bool StagedFile::Refresh() {
    // The entry itself, not what a link in its place would lead to.
    const HANDLE entry =
        CreateFileW(target_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return false;
        }
        exists_ = false;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool file =
        GetFileType(entry) == FILE_TYPE_DISK && GetFileInformationByHandle(entry, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
         (GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
          IsFilesOwnStorage(tag.ReparseTag)));
    CloseHandle(entry);
    if (!file) {
        return false;
    }
    exists_ = true;
    volume_ = info.dwVolumeSerialNumber;
    index_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool StagedFile::PathLeadsTo(const std::wstring& path, DWORD volume, std::uint64_t index) {
    const HANDLE entry = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same =
        GetFileInformationByHandle(entry, &info) && info.dwVolumeSerialNumber == volume &&
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == index;
    CloseHandle(entry);
    return same;
}

bool StagedFile::IsTargetName(const std::wstring& name) const {
    return SamePathText(name, target_) ||
           (!otherTarget_.empty() && SamePathText(name, otherTarget_));
}

bool StagedFile::Stage(std::span<const std::uint8_t> content, FileAccess access) {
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
    const DWORD rights = GENERIC_WRITE | DELETE | (keepAccessList ? WRITE_DAC : 0);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        std::wstring name = TemporaryNameBeside(target_);
        if (IsTargetName(name)) {
            continue;
        }
        file = CreateFileW(name.c_str(), rights, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            temporary_ = std::move(name);
            staged_ = file;
        } else if (!NameTaken(GetLastError())) {
            break;
        }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file, &info)) {
        Forget();
        return false;
    }
    stagedVolume_ = info.dwVolumeSerialNumber;
    stagedIndex_ = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (keepAccessList) {
        KeepAccessList(existing_, file);
    }
    // The target is not held open by this process while it is replaced.
    Forget();
    return WriteAll(file, content);
}

bool StagedFile::PutInPlace(bool keepOld) {
    if (staged_ == INVALID_HANDLE_VALUE || (keepOld && exists_ && !KeepOldAside())) {
        return false;
    }
    // A target that was not there must not be one that someone else has made meanwhile: Undo
    // would remove it.
    if (!RenameOpenFile(staged_, target_, !(keepOld && !exists_))) {
        DropBackup();
        return false;
    }
    CloseHandle(staged_);
    staged_ = INVALID_HANDLE_VALUE;
    temporary_.clear();
    placed_ = true;
    return true;
}

bool StagedFile::Undo() {
    if (!placed_) {
        return true;
    }
    if (!backup_.empty()) {
        if (!RestoreOld()) {
            return false;
        }
    } else if (!exists_ && !DeletePath(target_)) {
        return false;
    }
    placed_ = false;
    return true;
}

void StagedFile::Commit() {
    DropBackup();
    // Best effort, as the rename itself was: a volume or share that cannot flush a folder has
    // made the renames as durable as it makes anything.
    if (folder_ == INVALID_HANDLE_VALUE) {
        return;
    }
    FlushFileBuffers(folder_);
    // The renames go by the path: should another folder have taken the folder's path since
    // Resolve, the new file is in that one, which is flushed as well.
    const HANDLE now = OpenFolderAt(target_);
    if (now == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION found{};
    if (!GetFileInformationByHandle(folder_, &held) || !GetFileInformationByHandle(now, &found) ||
        held.dwVolumeSerialNumber != found.dwVolumeSerialNumber ||
        held.nFileIndexHigh != found.nFileIndexHigh || held.nFileIndexLow != found.nFileIndexLow) {
        FlushFileBuffers(now);
    }
    CloseHandle(now);
}

bool StagedFile::SameEntryAs(const StagedFile& other) const {
    if (exists_ && other.exists_ && volume_ == other.volume_ && index_ == other.index_) {
        return true;
    }
    return SamePathText(target_, other.target_);
}

void StagedFile::Forget() {
    if (existing_ != INVALID_HANDLE_VALUE) {
        CloseHandle(existing_);
        existing_ = INVALID_HANDLE_VALUE;
    }
}

}  // namespace qarvex::platform::windows
