// The plaintext of a thread that has ended: it lives on as a left text, in one block, until
// the next rsa_PiDec call on any thread, which wipes and releases it (heap_watch.h watches).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "heap_watch.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ThreadSecrets, EndedThreadsPlaintextIsWipedByTheNextDecryptionOnAnyThread) {
    heap::Reset();
    const KeyHandle key = rsa_SetPiKey(LibraryKeys().privatePem.c_str());
    ASSERT_NE(key, 0u);
    const std::string secret = "plaintext 5e1d0a77 of a thread that has ended";
    const std::string ciphertext = rsa_PuEnc(key, secret.c_str());
    const int forward = heap::AddNeedle(Bytes(secret));

    heap::Start();
    const char* plaintext = nullptr;
    std::thread([&] { plaintext = rsa_PiDec(key, ciphertext.c_str()); }).join();
    heap::Stop();
    ASSERT_NE(plaintext, nullptr);
    EXPECT_STREQ(plaintext, secret.c_str()) << "readable after its thread ended";
    EXPECT_EQ(heap::ReleasedHits(forward), 0);
    EXPECT_EQ(heap::LiveHits(forward), 1) << "one copy, the left text";

    // Calls of the other functions leave it alone; the next rsa_PiDec, here a failing one on
    // another thread than the one that made it, wipes and releases it.
    heap::Start();
    EXPECT_NE(std::string(rsa_Sign(key, "other")), "");
    EXPECT_EQ(heap::LiveHits(forward), 1);
    EXPECT_STREQ(rsa_PiDec(key, "not a ciphertext"), "");
    heap::Stop();
    EXPECT_EQ(heap::ReleasedHits(forward), 0) << "released without being wiped";
    EXPECT_EQ(heap::LiveHits(forward), 0) << "still held after the next rsa_PiDec";
    EXPECT_EQ(rsa_Free(key), 1);
    heap::Reset();
}

}  // namespace
}  // namespace qarvex::reliability
