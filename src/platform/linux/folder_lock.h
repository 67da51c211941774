// The lock under which a pair of files is put in place: exclusive use of the folders of both
// targets among every writer of them, threads of this process and other processes alike.
#ifndef QARVEX_PLATFORM_LINUX_FOLDER_LOCK_H
#define QARVEX_PLATFORM_LINUX_FOLDER_LOCK_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace qarvex::platform::detail {

// Held from a successful Acquire until destruction. Two folders are taken in the order of their
// device and inode numbers (once when both are one), so two writers never wait on each other.
//
// In the process, writers of a folder take their turns in the order they asked: each waits on
// a condition variable for the writers ahead of it, never polls against newcomers. Between
// processes the lock is an flock on a descriptor of the folder (a folder cannot be opened for
// writing, so an fcntl write lock cannot be had on it), which the process's current writer of
// that folder tries every millisecond until it has it or its patience runs out. A process
// forked while a lock is held closes its copies of the lock's descriptors at once, so the
// flock, which belongs to the open file and not to the process, ends with the writer that
// took it and never lives on in a child.
//
// A folder that this process may write but not read gives no flock, nor does a file system
// that refuses flock: there only the writers of this process are serialised. When the lock's
// descriptor cannot be opened for want of resources (descriptors, memory, locks), Acquire
// fails rather than let the pair be put in place unserialised.
class FolderLocks {
  public:
    FolderLocks() = default;
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;
    ~FolderLocks();

    // Takes the folders open at `first` and `second` (descriptors of any kind, O_PATH
    // included). False when the lock was not to be had within the writers' patience, or its
    // descriptor not at all; nothing is held then.
    bool Acquire(int first, int second) noexcept;
    // After a failed Acquire: the lock was held by another writer for the whole patience
    // (errno is ETIMEDOUT then).
    bool TimedOut() const noexcept { return timedOut_; }

  private:
    using FolderId = std::pair<dev_t, ino_t>;
    struct Held {
        FolderId folder{};
        std::uint64_t turn = 0;  // 0: no turn taken
        int fd = -1;             // the flock's descriptor, -1 when there is none
    };
    bool Take(int folder, const FolderId& id, std::chrono::steady_clock::time_point deadline,
              Held& held);
    void Release(Held& held) noexcept;

    Held held_[2];
    bool timedOut_ = false;
};

}  // namespace qarvex::platform::detail

#endif  // QARVEX_PLATFORM_LINUX_FOLDER_LOCK_H
