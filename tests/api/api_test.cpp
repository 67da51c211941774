// The exported functions as a host calls them: key handles, retained results and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qarvex.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields the empty text, which the
// setup checks then reject.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// One 2048-bit pair for the whole suite, in the forms rsa_GetKey writes: it signs and
// encrypts in every run, FIPS included.
class Api : public ::testing::Test {
  protected:
    // Runs once before the first test of the fixture, so every test shares the same two key texts
    // and none of them changes them.
    static void SetUpTestSuite() {
        const std::string fixture =
            std::string(QARVEX_TEST_DATA) + "/keys/signature_leading_zero_2048";
        publicPem = ReadText(fixture + ".pub.pem");
        privatePem = ReadText(fixture + ".pem");
        ASSERT_FALSE(publicPem.empty());
        ASSERT_FALSE(privatePem.empty());
    }

    static std::string publicPem;
    static std::string privatePem;
};
std::string Api::publicPem;
std::string Api::privatePem;

// Every handle-taking function refuses the value with its own failure value.
void ExpectRefused(KeyHandle handle) {
    EXPECT_STREQ(rsa_PuEnc(handle, "text"), "") << handle;
    EXPECT_STREQ(rsa_PiDec(handle, "AAAA"), "") << handle;
    EXPECT_STREQ(rsa_Sign(handle, "text"), "") << handle;
    EXPECT_EQ(rsa_Check(handle, "text", "AAAA"), 0) << handle;
    EXPECT_EQ(rsa_Free(handle), 0) << handle;
}

TEST_F(Api, HandlesNeverIssuedAreRefused) {
    ExpectRefused(0);
    ExpectRefused(0xFFFFFFFFu);
    // A fixed seed gives the same 2000 values in every run, so a refused value that should not
    // have been accepted reproduces.
    std::mt19937 random(20261214);
    for (int i = 0; i < 2000; ++i) {
        ExpectRefused(static_cast<KeyHandle>(random()));
    }
}

TEST_F(Api, FreedHandleKeepsFailing) {
    // A handle imported from the private text also serves the public operations in these tests.
    const KeyHandle handle = rsa_SetPiKey(privatePem.c_str());
    ASSERT_NE(handle, 0u);
    ASSERT_NE(std::string(rsa_Sign(handle, "x")), "");
    EXPECT_EQ(rsa_Free(handle), 1);
    ExpectRefused(handle);
    // Values are not handed out again soon: many imports later the old value still fails.
    std::set<KeyHandle> seen{handle};
    // Each import is freed at once, so only one key is live; the set holds every value issued so
    // far, including the freed one, and a failed insert means a value came back.
    for (int i = 0; i < 3000; ++i) {
        const KeyHandle next = rsa_SetPuKey(publicPem.c_str());
        ASSERT_NE(next, 0u);
        EXPECT_TRUE(seen.insert(next).second) << "value reused: " << next;
        ASSERT_EQ(rsa_Free(next), 1);
    }
    ExpectRefused(handle);
}

TEST_F(Api, HandlesOfOneTextAreIndependent) {
    const KeyHandle first = rsa_SetPiKey(privatePem.c_str());
    const KeyHandle second = rsa_SetPiKey(privatePem.c_str());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // Two imports of one text must be separate handles, so freeing the first leaves the second
    // working.
    ASSERT_NE(first, second);
    const std::string signature = rsa_Sign(first, "independent");
    EXPECT_EQ(rsa_Free(first), 1);
    EXPECT_EQ(rsa_Check(second, "independent", signature.c_str()), 1);
    // The second handle's signature must equal the first's, so signing one text with one key gives
    // the same result each time.
    EXPECT_EQ(std::string(rsa_Sign(second, "independent")), signature);
    EXPECT_EQ(rsa_Free(second), 1);
}

TEST_F(Api, NullTextIsTheEmptyText) {
    const KeyHandle priv = rsa_SetPiKey(privatePem.c_str());
    ASSERT_NE(priv, 0u);
    // A null text is signed as the empty text, as the next line's comparison requires.
    const std::string signedNull = rsa_Sign(priv, nullptr);
    EXPECT_NE(signedNull, "");
    EXPECT_EQ(std::string(rsa_Sign(priv, "")), signedNull);
    EXPECT_EQ(rsa_Check(priv, nullptr, signedNull.c_str()), 1);
    const std::string ciphertext = rsa_PuEnc(priv, nullptr);
    EXPECT_NE(ciphertext, "");
    // Decrypting the empty text and a failed call both give "", so this line only shows the result
    // is empty.
    EXPECT_STREQ(rsa_PiDec(priv, ciphertext.c_str()), "");
    EXPECT_STREQ(rsa_PiDec(priv, nullptr), "");
    EXPECT_EQ(rsa_Check(priv, "", nullptr), 0);
    EXPECT_EQ(rsa_SetPuKey(nullptr), 0u);
    EXPECT_EQ(rsa_SetPiKey(nullptr), 0u);
    EXPECT_EQ(rsa_GetKey(1024, nullptr, nullptr), 0);
    EXPECT_EQ(rsa_Free(priv), 1);
}

TEST_F(Api, RetainedResultsLiveUntilTheNextCallOfTheirOwnFunction) {
    const KeyHandle priv = rsa_SetPiKey(privatePem.c_str());
    ASSERT_NE(priv, 0u);
    // The returned pointer lives in rsa_PuEnc's own slot; the copy lets later checks compare
    // against the original text.
    const char* ciphertext = rsa_PuEnc(priv, "kept");
    const std::string copy = ciphertext;
    const char* plaintext = rsa_PiDec(priv, ciphertext);
    EXPECT_STREQ(plaintext, "kept");
    const char* signature = rsa_Sign(priv, "kept");
    EXPECT_EQ(rsa_Check(priv, "kept", signature), 1);
    const KeyHandle other = rsa_SetPuKey(publicPem.c_str());
    EXPECT_EQ(rsa_Free(other), 1);
    // Calls of the other functions left each result where it was.
    EXPECT_EQ(std::string(ciphertext), copy);
    EXPECT_STREQ(plaintext, "kept");
    // A failed call replaces its own slot with the empty text.
    EXPECT_STREQ(rsa_PuEnc(0, "kept"), "");
    EXPECT_STREQ(rsa_PiDec(priv, copy.c_str()), "kept");
    EXPECT_EQ(rsa_Free(priv), 1);
}

TEST_F(Api, PreviousResultCanBePassedBackToTheSameFunction) {
    const KeyHandle priv = rsa_SetPiKey(privatePem.c_str());
    ASSERT_NE(priv, 0u);
    const std::string first = rsa_Sign(priv, "chain");
    // The inner result lives in rsa_Sign's slot and is passed back to rsa_Sign, so the function
    // must read its input before overwriting that slot.
    const char* again = rsa_Sign(priv, rsa_Sign(priv, "chain"));
    const std::string expected = first;  // signature of the signature text
    EXPECT_EQ(rsa_Check(priv, expected.c_str(), again), 1);
    // Same chaining for encryption: plain lives in rsa_PiDec's slot and is read by rsa_PuEnc
    // before rsa_PiDec replaces it.
    const char* plain = rsa_PiDec(priv, rsa_PuEnc(priv, "loop"));
    EXPECT_STREQ(rsa_PiDec(priv, rsa_PuEnc(priv, plain)), "loop");
    EXPECT_EQ(rsa_Free(priv), 1);
}

TEST_F(Api, ThreadsOnDistinctHandles) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const KeyHandle pub = rsa_SetPuKey(publicPem.c_str());
                const KeyHandle priv = rsa_SetPiKey(privatePem.c_str());
                // A check against an empty signature must return 0; anything else counts as a
                // failure.
                if (pub == 0 || priv == 0 || rsa_Check(pub, "text", "") != 0) {
                    ++failures;
                }
                // Each thread's text results are its own: read at once, with no lock.
                if (i % 8 == 0) {
                    const std::string text = "round " + std::to_string(i);
                    if (std::string(rsa_PiDec(priv, rsa_PuEnc(pub, text.c_str()))) != text ||
                        rsa_Check(pub, text.c_str(), rsa_Sign(priv, text.c_str())) != 1) {
                        ++failures;
                    }
                }
                // The second free of pub must return 0; short-circuiting skips the later frees
                // once one call gives the wrong result.
                if (rsa_Free(pub) != 1 || rsa_Free(priv) != 1 || rsa_Free(pub) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Api, TwoThreadsFreeingOneHandleSeeExactlyOneSuccess) {
    // Repeating 200 times gives the two frees many chances to overlap.
    for (int round = 0; round < 200; ++round) {
        const KeyHandle handle = rsa_SetPuKey(publicPem.c_str());
        ASSERT_NE(handle, 0u);
        std::atomic<bool> go{false};
        int results[2] = {-1, -1};
        std::thread a([&] {
            // Both threads spin on the atomic flag so their frees start as close together as
            // possible.
            while (!go) {
            }
            results[0] = rsa_Free(handle);
        });
        std::thread b([&] {
            while (!go) {
            }
            results[1] = rsa_Free(handle);
        });
        go = true;
        a.join();
        b.join();
        // Exactly one free may find the handle live; the -1 starting values also break the sum if
        // a thread never stored its result.
        EXPECT_EQ(results[0] + results[1], 1) << "round " << round;
    }
}

}  // namespace
