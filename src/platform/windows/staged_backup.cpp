// The old first file of a pair, kept under a second name from the moment its replacement is put
// in place until Commit (dropped) or Undo (moved back): StagedFile's backup.
//
// A hard link is the old file itself under a second name: renaming the new file over the target
// leaves it whole, with its identity, access list and streams. A volume without hard links (FAT,
// exFAT, some network shares, ReFS before 3.5) gets a copy instead: the old bytes, access list,
// times and attributes in a new file, written and flushed before the target is touched, so that
// the target holds the old file or the new one at every moment, as the single rename makes it.
// Moving the old file aside first would leave the target missing until the new file arrived.
// Put back, the copy is the old file as far as content, access list, times and attributes go; its
// file index and creation by this process are new.
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/windows/access_lists.h"
#include "platform/windows/held_files.h"
#include "platform/windows/staged_file.h"
#include "platform/windows/wide_paths.h"

namespace qarvex::platform::windows {
namespace {

constexpr DWORD kCopyChunk = 64 * 1024;
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool CopyBytes(HANDLE from, HANDLE to) {
    std::vector<std::uint8_t> chunk(kCopyChunk);
    bool copied = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(from, chunk.data(), kCopyChunk, &read, nullptr)) {
            copied = false;
            break;
        }
        if (read == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(to, chunk.data(), read, &written, nullptr) || written != read) {
            copied = false;
            break;
        }
    }
    // The first file of a pair is the public one, but nothing here depends on it.
    SecureZeroMemory(chunk.data(), chunk.size());
    return copied;
}

// The old file's times and the attributes that a person sets (hidden, system, archive, not
// indexed); read-only is left out, as the target could not have been replaced with it set.
bool CopyTimesAndAttributes(HANDLE from, HANDLE to) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    basic.FileAttributes &= kKeptAttributes;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    basic.ChangeTime.QuadPart = 0;  // left to the file system
    return SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

}  // namespace

bool StagedFile::KeepOldAside() {
    bool copy = false;
    return LinkOldAside(copy) || (copy && CopyOldAside());
}

bool StagedFile::LinkOldAside(bool& copy) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::wstring name = TemporaryNameBeside(target_);
        if (IsTargetName(name)) {
            continue;
        }
        if (!CreateHardLinkW(name.c_str(), target_.c_str(), nullptr)) {
            if (NameTaken(GetLastError())) {
                continue;
            }
            copy = true;
            return false;
        }
        // The new name is a second name of the old file; no target may lead there, or
        // dropping the backup would take a target's file with it.
        if (!otherTarget_.empty() && PathLeadsTo(otherTarget_, volume_, index_)) {
            DeletePath(name);
            return false;
        }
        backup_ = std::move(name);
        return true;
    }
    return false;
}

bool StagedFile::CopyOldAside() {
    // Read without write sharing: no one else is writing the old file while it is copied.
    HANDLE old = INVALID_HANDLE_VALUE;
    RetryWhileHeld([&] {
        old = CreateFileW(target_.c_str(), GENERIC_READ | READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return old != INVALID_HANDLE_VALUE;
    });
    if (old == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(old, &info) || info.dwVolumeSerialNumber != volume_ ||
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) != index_) {
        CloseHandle(old);
        return false;  // not the file found under the lock
    }
    // Held open without write or delete sharing until Commit or Undo, so that no one changes,
    // replaces or removes it; renamed and removed through this handle.
    HANDLE copy = INVALID_HANDLE_VALUE;
    std::wstring name;
    for (int attempt = 0; attempt < kNameAttempts && copy == INVALID_HANDLE_VALUE; ++attempt) {
        name = TemporaryNameBeside(target_);
        if (IsTargetName(name)) {
            continue;
        }
        copy = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                           FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (copy == INVALID_HANDLE_VALUE && !NameTaken(GetLastError())) {
            break;
        }
    }
    if (copy == INVALID_HANDLE_VALUE) {
        CloseHandle(old);
        return false;
    }
    // The access list first, before any byte is in the copy.
    KeepAccessList(old, copy);
    const bool copied = CopyBytes(old, copy) && CopyTimesAndAttributes(old, copy) &&
                        FlushFileBuffers(copy) != FALSE;
    CloseHandle(old);
    if (!copied) {
        DeleteOpenFile(copy);
        CloseHandle(copy);
        return false;
    }
    backup_ = std::move(name);
    backupCopy_ = copy;
    return true;
}

bool StagedFile::RestoreOld() {
    if (backupCopy_ != INVALID_HANDLE_VALUE) {
        if (!RenameOpenFile(backupCopy_, target_, true)) {
            return false;
        }
        CloseHandle(backupCopy_);
        backupCopy_ = INVALID_HANDLE_VALUE;
    } else if (!MovePath(backup_, target_, true)) {
        return false;
    }
    backup_.clear();
    return true;
}

void StagedFile::DropBackup() {
    if (backupCopy_ != INVALID_HANDLE_VALUE) {
        if (DeleteOpenFile(backupCopy_)) {
            backup_.clear();
        }
        CloseHandle(backupCopy_);
        backupCopy_ = INVALID_HANDLE_VALUE;
    } else if (!backup_.empty() && DeletePath(backup_)) {
        backup_.clear();
    }
}

}  // namespace qarvex::platform::windows
