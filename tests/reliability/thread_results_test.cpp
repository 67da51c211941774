// The three text results under threads that take no lock of their own: each thread's result is
// its own, a result outlives the calls of other threads, and the result of a thread that has
// ended stays readable until the next call of its function. Built also with ThreadSanitizer
// and AddressSanitizer, which turn a result released under its reader into a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

constexpr int kThreads = 8;

class ThreadResults : public ::testing::Test {
  protected:
    void SetUp() override {
        priv_ = rsa_SetPiKey(QuickKeys().privatePem.c_str());
        pub_ = rsa_SetPuKey(QuickKeys().publicPem.c_str());
        ASSERT_NE(priv_, 0u);
        ASSERT_NE(pub_, 0u);
    }
    void TearDown() override {
        EXPECT_EQ(rsa_Free(priv_), 1);
        EXPECT_EQ(rsa_Free(pub_), 1);
    }

    template <typename Body>
    static void RunThreads(int count, Body body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t) {
            threads.emplace_back(body, t);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

    KeyHandle priv_ = 0;
    KeyHandle pub_ = 0;
};

// Each thread encrypts, decrypts and signs texts of its own and reads every result through the
// pointer it got, at once, while the other threads do the same: a result replaced by another
// thread's call shows as a wrong text.
TEST_F(ThreadResults, EightThreadsWithoutALockEachReadTheirOwnResults) {
    constexpr int kRounds = 15;
    std::atomic<int> wrong{0};
    std::barrier start(kThreads);
    RunThreads(kThreads, [&](int t) {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            const std::string message =
                "thread " + std::to_string(t) + " round " + std::to_string(round);
            const char* ciphertext = rsa_PuEnc(pub_, message.c_str());
            const char* plaintext = rsa_PiDec(priv_, ciphertext);
            if (std::strcmp(plaintext, message.c_str()) != 0) {
                ++wrong;
            }
            const char* signature = rsa_Sign(priv_, message.c_str());
            if (rsa_Check(pub_, message.c_str(), signature) != 1) {
                ++wrong;
            }
            // The ciphertext was read by rsa_PiDec; it must still be this thread's own.
            if (std::strcmp(rsa_PiDec(priv_, ciphertext), message.c_str()) != 0) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kRounds * 3 << " results";
}

// A result taken before other threads make many calls of the same three functions is still
// whole after them: only the same thread's next call of the function replaces it.
TEST_F(ThreadResults, ResultOutlivesManyCallsOfOtherThreads) {
    const std::string message = "held by the main thread";
    const char* ciphertext = rsa_PuEnc(pub_, message.c_str());
    const std::string ciphertextCopy = ciphertext;
    const char* plaintext = rsa_PiDec(priv_, ciphertext);
    const char* signature = rsa_Sign(priv_, message.c_str());
    const std::string signatureCopy = signature;
    std::atomic<int> wrong{0};
    RunThreads(kThreads - 1, [&](int t) {
        for (int round = 0; round < 10; ++round) {
            const std::string other = "other " + std::to_string(t * 100 + round);
            const char* c = rsa_PuEnc(pub_, other.c_str());
            if (std::strcmp(rsa_PiDec(priv_, c), other.c_str()) != 0 ||
                rsa_Check(pub_, other.c_str(), rsa_Sign(priv_, other.c_str())) != 1) {
                ++wrong;
            }
            // Failed calls replace only their own thread's slots too.
            (void)rsa_PuEnc(0, "x");
            (void)rsa_PiDec(0, "x");
            (void)rsa_Sign(0, "x");
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(std::string(ciphertext), ciphertextCopy);
    EXPECT_STREQ(plaintext, message.c_str());
    EXPECT_EQ(std::string(signature), signatureCopy);
    EXPECT_EQ(rsa_Check(pub_, message.c_str(), signature), 1);
}

// A thread hands its results to another and ends: they stay readable until the next call of
// each function, on any thread. Many threads ending one after the other leave nothing behind
// that the next calls do not release (AddressSanitizer's leak check sees the rest).
TEST_F(ThreadResults, EndedThreadsResultsLiveUntilTheNextCallOfTheirFunction) {
    for (int round = 0; round < 20; ++round) {
        const std::string message = "from an ended thread " + std::to_string(round);
        const char* ciphertext = nullptr;
        const char* plaintext = nullptr;
        const char* signature = nullptr;
        std::thread worker([&] {
            ciphertext = rsa_PuEnc(pub_, message.c_str());
            plaintext = rsa_PiDec(priv_, ciphertext);
            signature = rsa_Sign(priv_, message.c_str());
        });
        worker.join();
        ASSERT_NE(plaintext, nullptr);
        EXPECT_STREQ(plaintext, message.c_str()) << "round " << round;
        EXPECT_EQ(rsa_Check(pub_, message.c_str(), signature), 1) << "round " << round;
        // The decryption of the ended thread's ciphertext is this thread's next rsa_PiDec call:
        // it reads the ciphertext, which no rsa_PuEnc call has released yet.
        EXPECT_STREQ(rsa_PiDec(priv_, ciphertext), message.c_str()) << "round " << round;
        if (round % 2 == 0) {
            EXPECT_NE(rsa_PuEnc(pub_, "next"), std::string());
            EXPECT_NE(rsa_Sign(priv_, "next"), std::string());
        }
    }
}

// Also a child's exit status, 0 for success.
enum class Child { Succeeded = 0, Failed = 1, Hung = 2 };

// How a child of fork ended, given 20 seconds: a child still running then is killed.
Child AwaitChild(pid_t child) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return Child::Hung;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Child::Succeeded : Child::Failed;
}

// The children of a test that did not end well, by how.
struct ChildTally {
    int hung = 0;
    int failed = 0;
    void Count(Child outcome) {
        hung += outcome == Child::Hung ? 1 : 0;
        failed += outcome == Child::Failed ? 1 : 0;
    }
};

// Threads that start, take a result and end, over and over, while the test forks: a child of a
// fork that came while another thread held the slots' registry would wait forever for it at its
// own first new thread or thread end. Every child must make a thread that takes results, see
// them right, and end within a few seconds.
TEST_F(ThreadResults, ForkWhileOtherThreadsStartAndEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes keep locks of their own (their allocator's, their thread
    // registry's) that a child of fork may inherit held: its first thread then waits there.
    GTEST_SKIP() << "the sanitizer runtime does not start threads safely after fork";
#endif
    constexpr int kChurners = 4;
    constexpr int kForks = 100;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int c = 0; c < kChurners; ++c) {
        churners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::thread([] { static_cast<void>(rsa_PuEnc(0, "")); }).join();
            }
        });
    }
    ChildTally children;
    for (int round = 0; round < kForks; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool right = false;
            std::thread([&] {
                const char* signature = rsa_Sign(priv_, "after fork");
                right = rsa_Check(pub_, "after fork", signature) == 1;
            }).join();
            ::_exit(right ? 0 : 1);
        }
        children.Count(AwaitChild(child));
    }
    stop = true;
    for (auto& churner : churners) {
        churner.join();
    }
    EXPECT_EQ(children.hung, 0) << "children that never finished, of " << kForks;
    EXPECT_EQ(children.failed, 0) << "children with a wrong result, of " << kForks;
}

// A fork at the moment the process's first result is stored, by another thread: the fork
// handlers that release the registry in the child must already be in place then, or the child
// inherits the registry locked and its first thread waits forever. Each attempt is a process
// whose library has stored no result yet (this test's process stores none itself); its thread
// stores its first result while the process forks, a little later each attempt, and the
// grandchild must store one in a thread of its own.
TEST(ThreadResultsFork, ForkAtTheProcesssFirstResult) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime does not start threads safely after fork";
#endif
    constexpr int kAttempts = 400;
    ChildTally attempts;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const pid_t first = ::fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            std::atomic<bool> calling{false};
            std::thread storer([&] {
                calling.store(true);
                static_cast<void>(rsa_PuEnc(0, ""));
            });
            while (!calling.load()) {
            }
            // From no delay to some microseconds, across the attempts.
            for (int spin = 0; spin < (attempt % 40) * 25; ++spin) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            const pid_t second = ::fork();
            if (second == 0) {
                std::thread([] { static_cast<void>(rsa_PuEnc(0, "")); }).join();
                ::_exit(0);
            }
            storer.join();
            // The grandchild's outcome, passed up as the exit status.
            ::_exit(static_cast<int>(second < 0 ? Child::Failed : AwaitChild(second)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        attempts.Count(WIFEXITED(status) ? static_cast<Child>(WEXITSTATUS(status)) : Child::Failed);
    }
    EXPECT_EQ(attempts.hung, 0) << "children that never stored a result, of " << kAttempts;
    EXPECT_EQ(attempts.failed, 0) << "attempts that failed otherwise, of " << kAttempts;
}

}  // namespace
}  // namespace qarvex::reliability
