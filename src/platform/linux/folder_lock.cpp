#include "platform/linux/folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/linux/file_write_faults.h"

namespace qarvex::platform::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollPause{1};

// What the process's writers share: the queue of turns for each folder, and every lock
// descriptor open at this moment, which a forked child must close. A descriptor is opened and
// recorded, and closed and forgotten, under the mutex, and fork takes the mutex first: a child
// never holds a lock descriptor that it does not know of.
struct Writers {
    std::mutex mutex;
    std::condition_variable turnsChanged;
    // (folder, turn) in the order asked; a folder's first entry holds the folder.
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::uint64_t>> turns;
    std::uint64_t lastTurn = 0;
    std::vector<int> lockDescriptors;
};

Writers& TheWriters();

void BeforeFork() {
    TheWriters().mutex.lock();
}

void AfterForkInParent() {
    TheWriters().mutex.unlock();
}

// The child has this thread alone: the turns of the parent's writers are not its own, nor
// are their locks. Its copies of the lock descriptors are closed, which leaves the flocks to
// the parent's writers, and the mutex and condition variable start afresh, as parent threads
// that were waiting on them do not exist here.
void AfterForkInChild() {
    Writers& writers = TheWriters();
    for (const int fd : writers.lockDescriptors) {
        close(fd);
    }
    writers.lockDescriptors.clear();
    writers.turns.clear();
    new (&writers.mutex) std::mutex();
    new (&writers.turnsChanged) std::condition_variable();
}

Writers& TheWriters() {
    static Writers writers;
    return writers;
}

// Registers the fork handlers once; false while they cannot be registered (no memory), and
// then no lock is taken, as it could live on in a child. Never under the writers' mutex: fork
// runs the handlers under a lock of its own, and the first of them takes that mutex.
bool ForkHandlersInPlace() {
    static std::atomic<bool> registered{false};
    static std::mutex registering;
    if (registered.load(std::memory_order_acquire)) {
        return true;
    }
    const std::lock_guard lock(registering);
    if (!registered.load(std::memory_order_relaxed) &&
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0) {
        registered.store(true, std::memory_order_release);
    }
    return registered.load(std::memory_order_relaxed);
}

// Both set up while the library is loaded: a fork from another thread that was setting them up
// on a first call would leave the child waiting for it. (Should the handlers find no memory
// then, a later call tries again.)
[[maybe_unused]] const bool kForkHandlersAtLoad = (TheWriters(), ForkHandlersInPlace());

bool IsFirstInLine(const Writers& writers, const std::pair<dev_t, ino_t>& folder,
                   std::uint64_t turn) {
    for (const auto& [waiting, its] : writers.turns) {
        if (waiting == folder) {
            return its == turn;
        }
    }
    return false;
}

// A turn taken before this process was forked from it is not in its line.
void LeaveLine(Writers& writers, std::uint64_t turn) {
    const auto entry = std::find_if(writers.turns.begin(), writers.turns.end(),
                                    [turn](const auto& waiting) { return waiting.second == turn; });
    if (entry != writers.turns.end()) {
        writers.turns.erase(entry);
        writers.turnsChanged.notify_all();
    }
}

// Errors that say this folder gives no flock, rather than that the process ran short.
bool NoLockHere(int error) {
    return error == EACCES || error == EPERM || error == EINVAL || error == EOPNOTSUPP ||
           error == ENOTSUP || error == ENOSYS;
}

}  // namespace

FolderLocks::~FolderLocks() {
    Release(held_[1]);
    Release(held_[0]);
}

bool FolderLocks::Acquire(int first, int second) noexcept {
    try {
        struct stat one {};
        struct stat two {};
        if (fstat(first, &one) != 0 || fstat(second, &two) != 0) {
            return false;
        }
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(Faults().lockPatienceMs.load());
        FolderId ids[2] = {{one.st_dev, one.st_ino}, {two.st_dev, two.st_ino}};
        int folders[2] = {first, second};
        if (ids[1] < ids[0]) {
            std::swap(ids[0], ids[1]);
            std::swap(folders[0], folders[1]);
        }
        if (!Take(folders[0], ids[0], deadline, held_[0]) ||
            (ids[1] != ids[0] && !Take(folders[1], ids[1], deadline, held_[1]))) {
            Release(held_[1]);
            Release(held_[0]);
            return false;
        }
        return true;
    } catch (...) {
        Release(held_[1]);
        Release(held_[0]);
        return false;
    }
}

bool FolderLocks::Take(int folder, const FolderId& id, Clock::time_point deadline, Held& held) {
    if (!ForkHandlersInPlace()) {
        return false;
    }
    Writers& writers = TheWriters();
    {
        std::unique_lock lock(writers.mutex);
        writers.turns.emplace_back(id, writers.lastTurn + 1);
        held.folder = id;
        held.turn = ++writers.lastTurn;
        if (!writers.turnsChanged.wait_until(
                lock, deadline, [&] { return IsFirstInLine(writers, id, held.turn); })) {
            LeaveLine(writers, held.turn);
            held.turn = 0;
            timedOut_ = true;
            errno = ETIMEDOUT;
            return false;
        }
        // The turn is this writer's: now the other processes. Room to record the descriptor
        // is made first, so that it is recorded as soon as it is open.
        writers.lockDescriptors.reserve(writers.lockDescriptors.size() + 1);
        const int injected = Faults().lockOpenError.load();
        held.fd = injected != 0 ? -1 : openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held.fd < 0) {
            const int error = injected != 0 ? injected : errno;
            return error == EACCES || error == EPERM;
        }
        writers.lockDescriptors.push_back(held.fd);
    }
    for (;;) {
        if (flock(held.fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        const int error = errno;
        if (error != EINTR && error != EWOULDBLOCK) {
            return NoLockHere(error);
        }
        if (error == EWOULDBLOCK && Clock::now() >= deadline) {
            timedOut_ = true;
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

void FolderLocks::Release(Held& held) noexcept {
    if (held.turn == 0) {
        return;
    }
    Writers& writers = TheWriters();
    const std::lock_guard lock(writers.mutex);
    // Closing the last descriptor of the open file lets the flock go. One that a fork has
    // closed already (in the child) is no longer recorded, and its number may be another's.
    if (held.fd >= 0 && std::erase(writers.lockDescriptors, held.fd) > 0) {
        close(held.fd);
    }
    held.fd = -1;
    LeaveLine(writers, held.turn);
    held.turn = 0;
}

}  // namespace qarvex::platform::detail
