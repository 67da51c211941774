// The order of the whole-file writes, the same on every platform; each platform supplies the
// file on its way to its target (`Staged`):
//   Resolve(path)              finds the entry to replace or create; false if it cannot be one
//   Stage(content, access)     writes the content, complete and flushed, to a temporary file
//                              beside the target
//   PutInPlace(keepOld)        renames the temporary file over the target, keeping the old file
//                              aside when asked
//   Undo()                     puts the old file back where PutInPlace(true) took it from;
//                              where it answers whether it could, a platform also supplies
//                              KeepStaged(), which leaves the temporary file in place
//   Commit()                   lets go of what was kept aside
//   SameEntryAs(other)         whether two resolved paths name one file (one entry, or two
//                              names of one existing file)
// and its destructor removes whatever temporary file it still holds. Each platform also supplies
// `Staged::PlacementLock`, whose Acquire(one, two) serialises the putting in place of a pair
// among every writer of either target, threads and processes alike, until its destruction; it
// never waits on a writer that waits on it. Another writer may have created, replaced or
// removed either target since Resolve, so Acquire, once it holds the lock, looks at both targets
// again and brings up to date what PutInPlace and Undo rely on (whether the target exists, what
// it is, what a shared file takes over from it); false when either can no longer be written or
// both now name one file. Its TimedOut() tells, after a failed Acquire, that the lock was not to
// be had within the writers' patience.
#ifndef QARVEX_PLATFORM_STAGED_WRITES_H
#define QARVEX_PLATFORM_STAGED_WRITES_H

#include <concepts>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace qarvex::platform::detail {

// The calling thread's record behind LastWriteFailure (trivially destructible: nothing to do
// when a thread ends).
inline thread_local WriteFailure lastWriteFailure;

// The system's error code of the call that just failed (errno, GetLastError); each platform
// supplies it, and its writes leave the failing call's code in place.
std::uint32_t LastSystemError() noexcept;

// How long a writer waits for the placement lock, in milliseconds.
std::uint32_t PlacementLockPatienceMs() noexcept;

inline bool Failed(WriteStep step, int file, std::uint32_t systemError = 0) noexcept {
    lastWriteFailure = {step, file, systemError, 0};
    return false;
}

template <class Staged>
bool WriteWholeFileWith(const char* path, std::span<const std::uint8_t> content,
                        FileAccess access) noexcept {
    lastWriteFailure = {};
    try {
        Staged file;
        if (!file.Resolve(path)) {
            return Failed(WriteStep::Resolve, 0, LastSystemError());
        }
        if (!file.Stage(content, access)) {
            return Failed(WriteStep::Stage, 0, LastSystemError());
        }
        if (!file.PutInPlace(false)) {
            return Failed(WriteStep::Place, 0, LastSystemError());
        }
        file.Commit();
        return true;
    } catch (...) {
        return Failed(WriteStep::Other, 0);
    }
}

// After the second file of a pair could not be put in place: the first target gets its old file
// back. Where the platform says that this failed (an Undo that answers false), the new first file
// stays at its target, so the pair goes forward instead: the second file is put in place once
// more, and if that fails too it is kept under its temporary name, never removed, so that the
// new pair is on disk whole (and the old first file under its backup name). A failed undo is
// never reported as both paths being as they were.
template <class Staged>
bool UndoFirstOfPair(Staged& one, Staged& two) {
    Failed(WriteStep::Place, 1, LastSystemError());
    if constexpr (requires {
                      { one.Undo() } -> std::same_as<bool>;
                  }) {
        if (one.Undo()) {
            return false;
        }
        if (two.PutInPlace(false)) {
            one.Commit();
            two.Commit();
            lastWriteFailure = {};
            return true;
        }
        two.KeepStaged();
    } else {
        one.Undo();
    }
    return false;
}

// Every likely failure (no folder, no permission, a full disk) happens while only temporary
// files exist; after the first target is replaced only the second rename can fail, and then
// the first is put back.
template <class Staged>
bool WriteFilePairWith(const FileToWrite& first, const FileToWrite& second) noexcept {
    lastWriteFailure = {};
    try {
        Staged one;
        Staged two;
        if (!one.Resolve(first.path)) {
            return Failed(WriteStep::Resolve, 0, LastSystemError());
        }
        if (!two.Resolve(second.path)) {
            return Failed(WriteStep::Resolve, 1, LastSystemError());
        }
        if (one.SameEntryAs(two)) {
            return Failed(WriteStep::SameFile, 0);
        }
        if (!one.Stage(first.content, first.access)) {
            return Failed(WriteStep::Stage, 0, LastSystemError());
        }
        if (!two.Stage(second.content, second.access)) {
            return Failed(WriteStep::Stage, 1, LastSystemError());
        }
        // The key material is made and staged outside the lock; only the renames are inside.
        typename Staged::PlacementLock lock;
        if (!lock.Acquire(one, two)) {
            // A lock that was not had in time leaves the platform's timeout code; anything
            // else is a target that changed meanwhile.
            const std::uint32_t error = LastSystemError();
            if (lock.TimedOut()) {
                lastWriteFailure = {WriteStep::LockHeld, 0, error, PlacementLockPatienceMs()};
                return false;
            }
            return Failed(WriteStep::Recheck, 0, error);
        }
        if (!one.PutInPlace(true)) {
            return Failed(WriteStep::Place, 0, LastSystemError());
        }
        if (!two.PutInPlace(false)) {
            return UndoFirstOfPair(one, two);
        }
        one.Commit();
        two.Commit();
        return true;
    } catch (...) {
        return Failed(WriteStep::Other, 0);
    }
}

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_STAGED_WRITES_H
