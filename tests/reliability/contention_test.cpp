// Two rsa_GetKey calls on the same two paths at once, from two threads and from two processes.
// When both succeed, the files on disk are one call's pair; a call that fails never puts its old
// public file back over the file that the other call wrote and reported as written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <filesystem>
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

// Under FIPS every call generates 2048 bits, some thirty times the work of the 512 bits of the
// other runs, which race the same file code 300 times: there the rounds show that the calls
// keep their promises through the provider.
const int kRounds = FipsRun() ? 30 : 300;

// What the rounds saw on disk after the calls returned.
struct Tally {
    int failedCalls = 0;
    int oldPublicBesideSuccess = 0;
    int mismatchedPairs = 0;

    // Both calls of a round succeeded (or, with a failing partner, the one that may).
    void AfterSuccess(const fs::path& pub, const fs::path& priv) {
        const std::string publicPem = ReadFile(pub);
        if (publicPem == kOldPublic) {
            ++oldPublicBesideSuccess;
        } else if (!IsOnePair(publicPem, ReadFile(priv))) {
            ++mismatchedPairs;
        }
    }
    void Print(const char* what) const {
        std::printf(
            "%s, %d rounds: %d failed calls, %d old public files beside a success, %d "
            "mismatched pairs\n",
            what, kRounds, failedCalls, oldPublicBesideSuccess, mismatchedPairs);
    }
};

void WriteOldFiles(const fs::path& pub, const fs::path& priv) {
    WriteFile(pub, kOldPublic);
    WriteFile(priv, kOldPrivate);
}

TEST(Contention, TwoThreadsOnOnePathPair) {
    const fs::path folder = FreshFolder("contention-threads");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    Tally tally;
    for (int round = 0; round < kRounds; ++round) {
        WriteOldFiles(pub, priv);
        int results[2] = {0, 0};
        std::barrier start(2);
        std::vector<std::thread> threads;
        for (int& result : results) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                result = rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        tally.failedCalls += (results[0] != 1) + (results[1] != 1);
        if (results[0] == 1 && results[1] == 1) {
            tally.AfterSuccess(pub, priv);
        }
    }
    tally.Print("two threads");
    EXPECT_EQ(tally.failedCalls, 0);
    EXPECT_EQ(tally.oldPublicBesideSuccess, 0);
    EXPECT_EQ(tally.mismatchedPairs, 0);
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    fs::remove_all(folder);
}

// Two calls whose public and private folders are crossed take the same two folder locks: they
// must never each hold one and wait for the other (a fault here hangs the test).
TEST(Contention, CrossedFoldersNeverWaitOnEachOther) {
    const fs::path folder = FreshFolder("contention-crossed");
    const fs::path left = folder / "left";
    const fs::path right = folder / "right";
    fs::create_directory(left);
    fs::create_directory(right);
    int failedCalls = 0;
    for (int round = 0; round < kRounds / 3; ++round) {
        int results[2] = {0, 0};
        std::barrier start(2);
        std::thread one([&] {
            start.arrive_and_wait();
            results[0] = rsa_GetKey(QuickGeneratedBits(), (left / "pub.pem").c_str(),
                                    (right / "priv.pem").c_str());
        });
        std::thread two([&] {
            start.arrive_and_wait();
            results[1] = rsa_GetKey(QuickGeneratedBits(), (right / "pub.pem").c_str(),
                                    (left / "priv.pem").c_str());
        });
        one.join();
        two.join();
        failedCalls += (results[0] != 1) + (results[1] != 1);
    }
    EXPECT_EQ(failedCalls, 0);
    EXPECT_TRUE(IsOnePair(ReadFile(left / "pub.pem"), ReadFile(right / "priv.pem")));
    EXPECT_TRUE(IsOnePair(ReadFile(right / "pub.pem"), ReadFile(left / "priv.pem")));
    fs::remove_all(folder);
}

// Something other than a writer holds the folder's lock (here the test itself, as a script
// running `flock FOLDER qarvex genkey ...` would): the call gives up after a while rather than
// wait for ever, and leaves both paths as they were.
TEST(Contention, FolderLockHeldByAnotherProgramFailsTheCallAndTouchesNothing) {
    const fs::path folder = FreshFolder("contention-held");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    WriteOldFiles(pub, priv);
    // Ten seconds in use; here as short as a test can wait.
    const FaultSetting<int> patience(platform::detail::Faults().lockPatienceMs, 300);
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 0);
    ::close(held);
    EXPECT_EQ(ReadFile(pub), kOldPublic);
    EXPECT_EQ(ReadFile(priv), kOldPrivate);
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    EXPECT_EQ(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()), 1)
        << "once the lock is let go";
    fs::remove_all(folder);
}

// A process that makes one rsa_GetKey call each time the test asks, and answers with its
// result; as nobody when asked to be (as root only).
class CallingProcess {
  public:
    CallingProcess(const fs::path& pub, const fs::path& priv, bool unprivileged) {
        int go[2];
        int done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) {
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(done[0]);
            if (unprivileged && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(1);
            }
            char byte = 0;
            while (::read(go[0], &byte, 1) == 1) {
                byte =
                    static_cast<char>(rsa_GetKey(QuickGeneratedBits(), pub.c_str(), priv.c_str()));
                if (::write(done[1], &byte, 1) != 1) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    CallingProcess(const CallingProcess&) = delete;
    CallingProcess& operator=(const CallingProcess&) = delete;
    ~CallingProcess() {
        ::close(go_);
        ::close(done_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void Start() const {
        const char byte = 1;
        EXPECT_EQ(::write(go_, &byte, 1), 1);
    }
    // The call's result, or -1 when the process is gone.
    int Result() const {
        char byte = 0;
        return ::read(done_, &byte, 1) == 1 ? byte : -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    int done_ = -1;
};

TEST(Contention, TwoProcessesOnOnePathPair) {
    const fs::path folder = FreshFolder("contention-processes");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    Tally tally;
    {
        const CallingProcess one(pub, priv, false);
        const CallingProcess two(pub, priv, false);
        for (int round = 0; round < kRounds; ++round) {
            WriteOldFiles(pub, priv);
            one.Start();
            two.Start();
            const int first = one.Result();
            const int second = two.Result();
            tally.failedCalls += (first != 1) + (second != 1);
            if (first == 1 && second == 1) {
                tally.AfterSuccess(pub, priv);
            }
        }
    }
    tally.Print("two processes");
    EXPECT_EQ(tally.failedCalls, 0);
    EXPECT_EQ(tally.oldPublicBesideSuccess, 0);
    EXPECT_EQ(tally.mismatchedPairs, 0);
    EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    fs::remove_all(folder);
}

// One call fails after its public file is in place: its private file may not be renamed over
// a file of root's in a sticky folder. The other call, on the same public path, succeeds. The
// failing call's undo must never put its old public file over the one the other call wrote.
TEST(Contention, FailingCallNeverUndoesAnotherCallsPublicFile) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root, to make a private file that another user cannot replace";
    }
    const fs::path folder = FreshFolder("contention-failing");
    const fs::path keys = folder / "keys";
    const fs::path locked = folder / "locked";
    fs::create_directory(keys);
    fs::create_directory(locked);
    const fs::path pub = keys / "pub.pem";
    const fs::path priv = keys / "priv.pem";
    const fs::path lockedPriv = locked / "priv.pem";
    WriteFile(lockedPriv, kOldPrivate);
    fs::permissions(locked, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown(keys.c_str(), kNobody, kNobody), 0);
    Tally tally;
    int failingCallSucceeded = 0;
    {
        const CallingProcess succeeding(pub, priv, true);
        const CallingProcess failing(pub, lockedPriv, true);
        for (int round = 0; round < kRounds; ++round) {
            WriteOldFiles(pub, priv);
            ::chown(pub.c_str(), kNobody, kNobody);
            ::chown(priv.c_str(), kNobody, kNobody);
            succeeding.Start();
            failing.Start();
            const int good = succeeding.Result();
            failingCallSucceeded += failing.Result() != 0;
            tally.failedCalls += good != 1;
            if (good == 1) {
                tally.AfterSuccess(pub, priv);
            }
        }
    }
    tally.Print("a succeeding and a failing process");
    EXPECT_EQ(failingCallSucceeded, 0);
    EXPECT_EQ(tally.failedCalls, 0);
    EXPECT_EQ(tally.oldPublicBesideSuccess, 0);
    EXPECT_EQ(tally.mismatchedPairs, 0);
    EXPECT_EQ(ReadFile(lockedPriv), kOldPrivate);
    EXPECT_EQ(FolderNames(keys), (std::vector<std::string>{"priv.pem", "pub.pem"}));
    EXPECT_EQ(FolderNames(locked), std::vector<std::string>{"priv.pem"});
    fs::remove_all(folder);
}

}  // namespace
}  // namespace qarvex::reliability
