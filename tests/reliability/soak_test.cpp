// Soak: thousands of keys imported, used and freed, every operation and every kind of refusal,
// with the process's resident memory read before and after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "qarvex.h"
#include "test_keys.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QARVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QARVEX_SANITIZED 1
#endif
#endif

namespace qarvex::reliability {
namespace {

#ifdef QARVEX_SANITIZED
// The sanitizers keep freed memory in quarantine, so resident memory says nothing there; they
// report leaks themselves at exit.
constexpr int kRounds = 300;
constexpr bool kMeasure = false;
constexpr int kWarmUpRounds = 300;
#else
constexpr int kRounds = 10000;
constexpr bool kMeasure = true;
// Long enough for the handle registry to reach its steady state before the first reading: a
// freed slot is reused only once 4,096 others wait behind it, so the registry grows by a chunk
// of slots until some 2,050 rounds (two keys each) have freed that many.
constexpr int kWarmUpRounds = 2500;
#endif
constexpr int kKeyPairEvery = 500;
// Slack for the allocator's own caches and the handle registry's bookkeeping; a leak of one
// small block per round already exceeds it.
constexpr long kAllowedGrowthBytes = 128 * 1024;

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// One round of everything a host does, success and failure alike. Returns the failures.
int Round(int round, const KeyTexts& keys, const std::filesystem::path& folder) {
    int failures = 0;
    const std::string message = "soak " + std::to_string(round);
    const KeyHandle pub = rsa_SetPuKey(keys.publicPem.c_str());
    const KeyHandle priv = rsa_SetPiKey(keys.privatePem.c_str());
    failures += pub == 0 || priv == 0;
    const std::string ciphertext = rsa_PuEnc(pub, message.c_str());
    failures += std::string(rsa_PiDec(priv, ciphertext.c_str())) != message;
    const std::string signature = rsa_Sign(priv, message.c_str());
    failures += rsa_Check(pub, message.c_str(), signature.c_str()) != 1;
    // Refusals: wrong key kinds, damaged inputs, key texts that do not parse.
    failures += *rsa_PiDec(pub, ciphertext.c_str()) != '\0';
    failures += *rsa_PiDec(priv, signature.substr(4).c_str()) != '\0';
    failures += *rsa_Sign(pub, message.c_str()) != '\0';
    failures += rsa_Check(pub, "other", signature.c_str()) != 0;
    failures += rsa_SetPiKey(keys.publicPem.c_str()) != 0;
    failures += rsa_SetPuKey(keys.privatePem.substr(0, 200).c_str()) != 0;
    failures += *rsa_PuEnc(pub, std::string(200, 'x').c_str()) != '\0';
    failures += rsa_Free(pub) != 1 || rsa_Free(priv) != 1 || rsa_Free(priv) != 0;
    if (round % kKeyPairEvery == 0) {
        const auto pubPath = folder / "pub.pem";
        const auto privPath = folder / "priv.pem";
        failures += rsa_GetKey(512, pubPath.c_str(), privPath.c_str()) != 1;
        failures += rsa_GetKey(100, pubPath.c_str(), privPath.c_str()) != 0;
    }
    return failures;
}

TEST(Soak, ThousandsOfKeysLeaveResidentMemoryFlat) {
    const KeyTexts& keys = LibraryKeys();
    const auto folder = FreshFolder("soak");
    int failures = 0;
    for (int round = 0; round < kWarmUpRounds; ++round) {
        failures += Round(round, keys, folder);
    }
    const long before = ResidentBytes();
    for (int round = 0; round < kRounds; ++round) {
        failures += Round(round, keys, folder);
    }
    const long after = ResidentBytes();
    std::filesystem::remove_all(folder);
    EXPECT_EQ(failures, 0);
    std::printf(
        "soak: %d rounds (%d keys imported), resident memory %ld KiB before, %ld KiB "
        "after, growth %ld KiB\n",
        kRounds, 2 * kRounds, before / 1024, after / 1024, (after - before) / 1024);
    RecordProperty("resident_before_kib", std::to_string(before / 1024));
    RecordProperty("resident_after_kib", std::to_string(after / 1024));
    if (kMeasure) {
        EXPECT_LE(after - before, kAllowedGrowthBytes);
    }
}

}  // namespace
}  // namespace qarvex::reliability
