// One file on its way to its target, for the order of the whole-file writes
// (platform/staged_writes.h). Each content goes to a temporary file in its target's folder,
// written and flushed, which then replaces the target in one rename: a reader sees the old file
// or the new one. Everything that is likely to fail (no such folder, no permission, a full
// disk) fails while only temporary files exist.
//
// The temporary file stays open from its creation until it is in place, with the DELETE access
// that renaming and removing it need: neither depends on the access list it was given nor on
// the token the thread holds by then. The temporary name is never longer than the target's own
// name. Of two files, the old first file is kept under a second name (a hard link, or a rename
// where links are not supported) until the second file is in place; if the second cannot be
// put in place, it is moved back.
#ifndef QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H
#define QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>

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

      private:
        std::array<HANDLE, 2> held_{};
    };

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Finds the file to replace or create: links are followed, and anything but a regular file
    // (a folder, a device, a pipe) is refused, as is a path that is not text in the ANSI code
    // page.
    bool Resolve(const char* path);
    bool Stage(std::span<const std::uint8_t> content, FileAccess access);
    bool PutInPlace(bool keepOld);
    // True when the target holds its old file again (or, when there was none, nothing). When
    // the old file cannot be put back it stays under its backup name, never removed.
    bool Undo();
    void Commit();
    // Two spellings of one path, or two names (hard links) of one existing file.
    bool SameEntryAs(const StagedFile& other) const;

  private:
    bool ResolveFolder();
    // Under the placement lock: whether the target exists now. Another writer may have made or
    // replaced it since Resolve; a file that is there now is kept aside and put back like any
    // old file, never removed by Undo. False when the target has become something else than a
    // file.
    bool Refresh();
    void Forget();

    std::wstring target_;
    bool exists_ = false;
    DWORD volume_ = 0;
    std::uint64_t index_ = 0;
    HANDLE existing_ = INVALID_HANDLE_VALUE;
    std::wstring temporary_;
    HANDLE staged_ = INVALID_HANDLE_VALUE;
    std::wstring backup_;
    bool backupIsLink_ = false;
    bool placed_ = false;
};

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_STAGED_FILE_H
