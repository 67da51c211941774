// One file on its way to its target, for the order of the whole-file writes
// (platform/staged_writes.h). Each content goes to a temporary file in its target's folder,
// written and flushed, which then replaces the target in one rename: a reader sees the old file
// or the new one. Everything that is likely to fail (no such folder, no permission, a full
// disk) fails while only temporary files exist.
//
// The temporary file stays open from its creation until it is in place, with the DELETE access
// that renaming and removing it need: neither depends on the access list it was given nor on
// the token the thread holds by then. Temporary and backup files get names of their own form
// (wide_paths.h), are created only where nothing of that name exists, and are never given the
// name of either target of the call. Of two files, the old first file is kept under a second
// name until the second file is in place: a hard link, or where the volume has none (FAT,
// exFAT, some shares) a copy, so that the target holds the old file or the new one at every
// moment; if the second file cannot be put in place, the old first file is moved back.
// The folder of each target is held open from Resolve on; the renames are made durable by
// flushing that folder (and, should another folder have taken its path since, that one too).
#ifndef QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H
#define QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/windows/windows_headers.h"

namespace qarvex::platform::windows {

class StagedFile {
  public:
    // Serialises the putting in place of a pair among every writer of either target, the
    // threads of this process and other processes alike: one named mutex per target, named
    // after its resolved path in one case, taken in the order of the names so that two writers
    // never wait on each other, each for a bounded time. Once both are held it waits, for the
    // same bounded time as a rename would, until no other program holds either target open
    // without delete sharing, so that the pair is not begun when the second rename would fail.
    class PlacementLock {
      public:
        PlacementLock() = default;
        PlacementLock(const PlacementLock&) = delete;
        PlacementLock& operator=(const PlacementLock&) = delete;
        ~PlacementLock();
        bool Acquire(StagedFile& one, StagedFile& two) noexcept;
        // After a failed Acquire: a mutex was held by another writer for the whole wait
        // (GetLastError gives WAIT_TIMEOUT then).
        bool TimedOut() const noexcept { return timedOut_; }

      private:
        std::array<HANDLE, 2> held_{};
        bool timedOut_ = false;
    };

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Finds the file to replace or create: links are followed, and anything but a regular file
    // (a folder, a device, a pipe) is refused, as is a path that is not text in the ANSI code
    // page.
    bool Resolve(const char* path);
    // Why Resolve refused the path, and where its links lead (platform.h).
    const PathReport& report() const { return report_; }
    bool Stage(std::span<const std::uint8_t> content, FileAccess access);
    bool PutInPlace(bool keepOld);
    // True when the target holds its old file again (or, when there was none, nothing). When
    // the old file cannot be put back it stays under its backup name, never removed.
    bool Undo();
    // The temporary file is left where it is, under its temporary name, instead of removed.
    void KeepStaged() { keepStaged_ = true; }
    // Lets the old file go and flushes the target's folder.
    void Commit();
    // Two spellings of one path, or two names (hard links) of one existing file.
    bool SameEntryAs(const StagedFile& other) const;

  private:
    static constexpr int kNameAttempts = 100;
    static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    static bool NameTaken(DWORD error) {
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    }
    // Whether the path, links followed, opens the file of that volume and index.
    static bool PathLeadsTo(const std::wstring& path, DWORD volume, std::uint64_t index);

    bool ResolveFolder();
    // Resolve's refusal: the fault, and the system's error as GetLastError gives it after.
    bool Refuse(PathFault fault, DWORD error = 0, std::wstring_view detail = {});
    void OpenFolder();
    static HANDLE OpenFolderAt(const std::wstring& target);
    // Under the placement lock: whether the target exists now, and which file it is. Another
    // writer may have made or replaced it since Resolve; a file that is there now is kept aside
    // and put back like any old file, never removed by Undo. False when the target has become
    // something else than a file: a folder, or a link (a reparse point other than a file's own
    // storage, reparse_tags.h), which Resolve did not resolve.
    bool Refresh();
    void Forget();
    // Whether a name beside the target is one of the call's targets (either spelling).
    bool IsTargetName(const std::wstring& name) const;

    // The backup of the old file, in staged_backup.cpp: a hard link to it, else a copy of it.
    bool KeepOldAside();
    // False with `copy` set when the volume made no link for another reason than the name.
    bool LinkOldAside(bool& copy);
    bool CopyOldAside();
    bool RestoreOld();
    // Removes the backup while the target still holds the old file too.
    void DropBackup();

    PathReport report_;
    std::wstring target_;
    // The other target of a pair, known once the placement lock is held.
    std::wstring otherTarget_;
    HANDLE folder_ = INVALID_HANDLE_VALUE;
    bool exists_ = false;
    DWORD volume_ = 0;
    std::uint64_t index_ = 0;
    HANDLE existing_ = INVALID_HANDLE_VALUE;
    std::wstring temporary_;
    HANDLE staged_ = INVALID_HANDLE_VALUE;
    DWORD stagedVolume_ = 0;
    std::uint64_t stagedIndex_ = 0;
    bool keepStaged_ = false;
    // A link is named by backup_ alone; a copy is held open as backupCopy_ too.
    std::wstring backup_;
    HANDLE backupCopy_ = INVALID_HANDLE_VALUE;
    bool placed_ = false;
};

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H
