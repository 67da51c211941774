// Threads on the exported functions and on the operations beneath them. Built also with
// ThreadSanitizer (make tsan), which turns any unordered access into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_string.h"
#include "ops/rsa_ops.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

constexpr int kThreads = 8;

// A host written for the process-wide results of earlier versions: one lock per text-returning
// function, held from the call until the result has been copied. It must stay correct (the
// lock-free hosts are in thread_results_test.cpp).
struct HostLocks {
    std::mutex encrypt;
    std::mutex decrypt;
    std::mutex sign;
};

std::string Encrypt(HostLocks& locks, KeyHandle key, const std::string& text) {
    std::lock_guard lock(locks.encrypt);
    return rsa_PuEnc(key, text.c_str());
}
std::string Decrypt(HostLocks& locks, KeyHandle key, const std::string& base64) {
    std::lock_guard lock(locks.decrypt);
    return rsa_PiDec(key, base64.c_str());
}
std::string Sign(HostLocks& locks, KeyHandle key, const std::string& text) {
    std::lock_guard lock(locks.sign);
    return rsa_Sign(key, text.c_str());
}

void RunThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(Threads, DistinctHandlesImportedUsedAndFreed) {
    const KeyTexts& keys = LibraryKeys();
    HostLocks locks;
    std::atomic<int> failures{0};
    RunThreads(kThreads, [&](int t) {
        for (int round = 0; round < 12; ++round) {
            const std::string message =
                "thread " + std::to_string(t) + " round " + std::to_string(round);
            const KeyHandle pub = rsa_SetPuKey(keys.publicPem.c_str());
            const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
            const std::string ciphertext = Encrypt(locks, pub, message);
            const std::string plaintext = Decrypt(locks, priv, ciphertext);
            const std::string signature = Sign(locks, priv, message);
            const bool ok = pub != 0 && priv != 0 && plaintext == message &&
                            rsa_Check(pub, message.c_str(), signature.c_str()) == 1 &&
                            rsa_Check(pub, ciphertext.c_str(), signature.c_str()) == 0 &&
                            rsa_Free(pub) == 1 && rsa_Free(priv) == 1 && rsa_Free(priv) == 0 &&
                            rsa_Check(pub, message.c_str(), signature.c_str()) == 0;
            if (!ok) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// Every operation on one handle at once, below the retained results, so that nothing in the
// test serialises them.
TEST(Threads, OneHandleForEveryOperationAtOnce) {
    const KeyTexts& keys = LibraryKeys();
    const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
    const KeyHandle pub = rsa_SetPuKey(keys.publicPem.c_str());
    ASSERT_NE(priv, 0u);
    ASSERT_NE(pub, 0u);
    std::atomic<int> failures[3] = {0, 0, 0};
    std::barrier start(kThreads);
    RunThreads(kThreads, [&](int t) {
        start.arrive_and_wait();
        for (int round = 0; round < 25; ++round) {
            const ByteString message = ToBytes("one handle " + std::to_string(t * 1000 + round));
            const ByteString ciphertext = EncryptText(t % 2 == 0 ? priv : pub, message);
            const ByteString plaintext = DecryptText(priv, ciphertext);
            const ByteString signature = SignText(priv, message);
            // Another alphabet character in the middle: the decoded signature differs.
            ByteString tampered = signature;
            const std::size_t middle = tampered.size() / 2;
            tampered[middle] = tampered[middle] == 'B' ? 'C' : 'B';
            if (ciphertext.empty() || plaintext != message) {
                ++failures[0];
            }
            if (signature.empty() || VerifyText(pub, message, signature) != 1 ||
                VerifyText(priv, message, signature) != 1) {
                ++failures[1];
            }
            if (VerifyText(pub, message, tampered) != 0) {
                ++failures[2];
            }
        }
    });
    EXPECT_EQ(failures[0].load(), 0) << "encryption and decryption";
    EXPECT_EQ(failures[1].load(), 0) << "signing and verification";
    EXPECT_EQ(failures[2].load(), 0) << "a tampered signature verified";
    EXPECT_EQ(rsa_Free(priv), 1);
    EXPECT_EQ(rsa_Free(pub), 1);
}

// Through the exports: each text-returning function owned by one thread, the verifications on
// all the others, all on one handle.
TEST(Threads, OneHandleThroughTheExports) {
    const KeyTexts& keys = LibraryKeys();
    const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
    ASSERT_NE(priv, 0u);
    const std::string message = "exports at once";
    const std::string signature = rsa_Sign(priv, message.c_str());
    const std::string ciphertext = rsa_PuEnc(priv, message.c_str());
    std::atomic<int> failures{0};
    std::barrier start(kThreads);
    RunThreads(kThreads, [&](int t) {
        start.arrive_and_wait();
        for (int round = 0; round < 25; ++round) {
            bool ok = true;
            switch (t) {
                case 0:
                    ok = std::string(rsa_PuEnc(priv, message.c_str())).size() == ciphertext.size();
                    break;
                case 1:
                    ok = std::string(rsa_PiDec(priv, ciphertext.c_str())) == message;
                    break;
                case 2:
                    ok = std::string(rsa_Sign(priv, message.c_str())) == signature;
                    break;
                default:
                    ok = rsa_Check(priv, message.c_str(), signature.c_str()) == 1;
                    break;
            }
            if (!ok) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rsa_Free(priv), 1);
}

// Two threads call the same text-returning functions at once, failing and succeeding in turn,
// and never read the pointers they get. The slots must come through whole, and the next call
// of each function must give a correct result.
TEST(Threads, SameTextFunctionFromTwoThreadsLeavesTheLibraryWhole) {
    const KeyTexts& keys = LibraryKeys();
    const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
    ASSERT_NE(priv, 0u);
    const std::string message = "slot race";
    const std::string ciphertext = rsa_PuEnc(priv, message.c_str());
    const std::string signature = rsa_Sign(priv, message.c_str());
    std::barrier start(2);
    RunThreads(2, [&](int t) {
        start.arrive_and_wait();
        for (int round = 0; round < 300; ++round) {
            // Failed and successful calls alternate, so empty and full texts replace each other.
            const KeyHandle key = (round + t) % 3 == 0 ? 0 : priv;
            (void)rsa_PuEnc(key, message.c_str());
            (void)rsa_PiDec(key, ciphertext.c_str());
            (void)rsa_Sign(key, message.c_str());
        }
    });
    const std::string again = rsa_PuEnc(priv, message.c_str());
    EXPECT_STREQ(rsa_PiDec(priv, again.c_str()), message.c_str());
    EXPECT_STREQ(rsa_PiDec(priv, ciphertext.c_str()), message.c_str());
    EXPECT_EQ(std::string(rsa_Sign(priv, message.c_str())), signature);
    EXPECT_STREQ(rsa_Sign(0, message.c_str()), "");
    EXPECT_EQ(rsa_Free(priv), 1);
}

// The host frees a handle while other threads still use it (which it must not do). Every call
// still gives either its right answer or its failure value, and exactly one free succeeds.
TEST(Threads, FreeWhileInUseGivesRightAnswerOrFailure) {
    const KeyTexts& keys = LibraryKeys();
    for (int round = 0; round < 20; ++round) {
        const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
        ASSERT_NE(priv, 0u);
        const ByteString message = ToBytes("freed under use");
        const ByteString signature = SignText(priv, message);
        const ByteString ciphertext = EncryptText(priv, message);
        std::atomic<int> wrong{0};
        std::atomic<int> freed{0};
        std::barrier start(kThreads);
        RunThreads(kThreads, [&](int t) {
            start.arrive_and_wait();
            if (t == 0) {
                freed += FreeKeyHandle(priv);
                return;
            }
            for (int i = 0; i < 10; ++i) {
                const ByteString plain = DecryptText(priv, ciphertext);
                const ByteString sig = SignText(priv, message);
                if ((!plain.empty() && plain != message) || (!sig.empty() && sig != signature) ||
                    VerifyText(priv, ToBytes("other"), signature) != 0) {
                    ++wrong;
                }
            }
            freed += FreeKeyHandle(priv);
        });
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        EXPECT_EQ(freed.load(), 1) << "round " << round;
        EXPECT_TRUE(DecryptText(priv, ciphertext).empty());
    }
}

}  // namespace
}  // namespace qarvex::reliability
