// The folder lock under which rsa_GetKey puts a pair in place: a process forked while it is
// held does not keep it, callers in one folder take their turns in order under load, and a
// call that cannot have the lock fails and touches nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.h"
#include "common/test_fips.h"
#include "fault_setting.h"
#include "file_checks.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

namespace fs = std::filesystem;
using platform::detail::Faults;

// The moment a call holds its folder lock, another thread of the process forks (as a prefork
// server or Python's multiprocessing does at any moment). The child makes a call of its own in
// that folder, then waits until the test lets it end, keeping whatever it inherited.
std::binary_semaphore lockHeld{0};
std::binary_semaphore forked{0};

void LetTheOtherThreadFork() {
    lockHeld.release();
    forked.acquire();
}

TEST(Contention, ProcessForkedWhileTheLockIsHeldDoesNotKeepIt) {
    const fs::path folder = FreshFolder("lock-fork");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    const fs::path childPub = folder / "child.pub.pem";
    const fs::path childPriv = folder / "child.pem";
    // Long enough for any machine to take a free lock; short enough to fail quickly when the
    // lock is wrongly kept.
    const FaultSetting<int> patience(Faults().lockPatienceMs, 3000);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    std::thread forker([&] {
        lockHeld.acquire();
        std::fflush(nullptr);
        child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            Faults().whileLocked = nullptr;
            const int result =
                rsa_GetKey(QuickGeneratedBits(), childPub.c_str(), childPriv.c_str());
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            ::_exit(result == 1 ? 0 : 1);
        }
        forked.release();
    });
    {
        const FaultSetting<void (*)()> hook(Faults().whileLocked, &LetTheOtherThreadFork);
        EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    }
    forker.join();
    ::close(release[0]);
    // The child is alive and holds a copy of every descriptor the call had open.
    EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1)
        << "the call waited on the lock that the forked child kept";
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's own call in the folder failed";
    EXPECT_TRUE(IsOnePair(ReadFile(pub), ReadFile(priv)));
    EXPECT_TRUE(IsOnePair(ReadFile(childPub), ReadFile(childPriv)));
    fs::remove_all(folder);
}

// When the last call took its folder lock.
std::atomic<std::chrono::steady_clock::rep> lockTaken{0};

void NoteTheLockTaken() {
    lockTaken = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Many callers in one folder on a slow disk (each folder sync takes 5 ms longer): each waits
// its turn, and none waits longer than the queue ahead of it. How long a call holds the lock
// is measured first, from the moment it has the lock to its return; the patience is three
// times the longest queue that can stand ahead of a caller (23 calls), while some eight times
// that much work queues up at the lock in all: a waiter that newcomers could overtake again
// and again would run out of it, one that waits its turn never does.
TEST(Contention, CallersInOneFolderTakeTheirTurns) {
    const fs::path folder = FreshFolder("lock-turns");
    const FaultSetting<int> slowDisk(Faults().folderSyncPauseMs, 5);
    constexpr int kThreads = 24;
    constexpr int kCalls = 8;
    std::chrono::steady_clock::duration longestHold{};
    {
        const FaultSetting<void (*)()> hook(Faults().whileLocked, &NoteTheLockTaken);
        for (int call = 0; call < 5; ++call) {
            ASSERT_EQ(rsa_GetKey(QuickGeneratedBits(), (folder / "alone.pub.pem").c_str(),
                                 (folder / "alone.pem").c_str()),
                      1);
            const std::chrono::steady_clock::duration held(
                std::chrono::steady_clock::now().time_since_epoch().count() - lockTaken);
            longestHold = std::max(longestHold, held);
        }
    }
    const auto queue =
        std::chrono::duration_cast<std::chrono::milliseconds>(kThreads * longestHold);
    const FaultSetting<int> patience(Faults().lockPatienceMs,
                                     static_cast<int>(3 * queue.count()) + 1);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string stem = (folder / ("key" + std::to_string(t))).string();
            for (int call = 0; call < kCalls; ++call) {
                if (rsa_GetKey(QuickGeneratedBits(), (stem + ".pub.pem").c_str(),
                               (stem + ".pem").c_str()) != 1) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf(
        "%d threads, %d calls each, 5 ms folder syncs, %d ms of patience: %d calls failed\n",
        kThreads, kCalls, Faults().lockPatienceMs.load(), failed.load());
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(FolderNames(folder).size(), 2u * kThreads + 2) << "no temporary file left";
    fs::remove_all(folder);
}

// When the descriptor of the folder lock cannot be had (too many open files, no locks left),
// the call answers 0 and leaves both paths as they were: a pair put in place without the lock
// could be mixed with another call's.
TEST(Contention, CallWithoutTheFolderLockFailsAndTouchesNothing) {
    const fs::path folder = FreshFolder("lock-unavailable");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
    for (const int error : {EMFILE, ENFILE, ENOLCK, ENOMEM}) {
        SCOPED_TRACE(error);
        const FaultSetting<int> fault(Faults().lockOpenError, error);
        EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 0);
        EXPECT_EQ(ReadFile(pub), kOldPublic);
        EXPECT_EQ(ReadFile(priv), kOldPrivate);
        EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    }
    EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1);
    fs::remove_all(folder);
}

// The same with real descriptors: a child process that has only a few descriptors left makes
// a call while the folder's lock is held (here by the test). However few it has, the call
// never puts its pair in place: it waits for the lock and gives up, or has no descriptor for
// it and fails at once.
TEST(Contention, RunningOutOfDescriptorsNeverSkipsTheLock) {
    const fs::path folder = FreshFolder("lock-descriptors");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
    const FaultSetting<int> patience(Faults().lockPatienceMs, 200);
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path scratch = FreshFolder("lock-descriptors-scratch");
    std::vector<int> placed;
    for (int spare = 0; spare <= 10; ++spare) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            // A first call sets up whatever libcrypto keeps open, with descriptors to spare.
            rsa_GetKey(QuickGeneratedBits(), (scratch / "a.pem").c_str(),
                       (scratch / "b.pem").c_str());
            const rlimit limit{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ::_exit(2);
            }
            std::vector<int> filler;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                filler.push_back(fd);
            }
            for (int i = 0; i < spare && !filler.empty(); ++i) {
                ::close(filler.back());
                filler.pop_back();
            }
            ::_exit(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) != 0) {
            placed.push_back(spare);
        }
        EXPECT_EQ(ReadFile(pub), kOldPublic) << spare << " descriptors to spare";
        EXPECT_EQ(ReadFile(priv), kOldPrivate) << spare << " descriptors to spare";
        EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    }
    ::close(held);
    EXPECT_TRUE(placed.empty()) << "a pair was put in place past the held lock with "
                                << (placed.empty() ? 0 : placed.front()) << " descriptors to spare";
    fs::remove_all(folder);
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace qarvex::reliability
