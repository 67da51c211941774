// Soak: thousands of keys imported, used and freed, every operation and every kind of refusal,
// with the process's resident memory read as the rounds go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_fips.h"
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

// Rounds run in equal windows after the warm-up, and resident memory is read at the end of
// each. A leak grows every window by about the same amount; the allocator's caches and the
// registry's bookkeeping grow to a bound and stop, so they leave the later windows flat, however
// large that bound is on a given machine.
#ifdef QARVEX_SANITIZED
// The sanitizers keep freed memory in quarantine, so resident memory says nothing there; they
// report leaks themselves at exit.
constexpr int kWindows = 1;
constexpr int kWindowRounds = 300;
constexpr bool kMeasure = false;
constexpr int kWarmUpRounds = 300;
#else
constexpr int kWindows = 5;
constexpr int kWindowRounds = 2000;
constexpr bool kMeasure = true;
// Long enough for the handle registry to reach its steady state before the first reading: a
// freed slot is reused only once 4,096 others wait behind it, so the registry grows by a chunk
// of slots until some 2,050 rounds (two keys each) have freed that many.
constexpr int kWarmUpRounds = 2500;
#endif
constexpr int kKeyPairEvery = 500;
// The smallest leak to catch: one block per round of the smallest size a 64-bit allocator hands
// out. A window counts as growing when it grew by half of what that leak adds to it.
constexpr long kSmallestBlockBytes = 8;
constexpr long kWindowLeakBytes = kWindowRounds * kSmallestBlockBytes / 2;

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
    failures += *rsa_PuEnc(pub, std::string(300, 'x').c_str()) != '\0';
    failures += rsa_Free(pub) != 1 || rsa_Free(priv) != 1 || rsa_Free(priv) != 0;
    if (round % kKeyPairEvery == 0) {
        const auto pubPath = folder / "pub.pem";
        const auto privPath = folder / "priv.pem";
        failures += rsa_GetKey(QuickGeneratedBits(), pubPath.c_str(), privPath.c_str()) != 1;
        failures += rsa_GetKey(100, pubPath.c_str(), privPath.c_str()) != 0;
    }
    return failures;
}

// Blocks kept one per round: the memory a leak of one small block per round holds, released
// at the end so that the check of the measurement is not itself a leak.
class KeptBlocks {
  public:
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks() {
        while (head_ != nullptr) {
            Block* next = head_->next;
            std::free(head_);
            head_ = next;
        }
    }
    void KeepOne() {
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block)));
        if (block != nullptr) {
            block->next = head_;
            head_ = block;
        }
    }

  private:
    struct Block {
        Block* next;
    };
    Block* head_ = nullptr;
};

struct Soaked {
    int failures = 0;
    std::vector<long> windowGrowth;  // bytes of resident memory gained in each window
};

// The warm-up, then the windows; with kept blocks, one is kept per round.
Soaked Soak(KeptBlocks* kept) {
    const KeyTexts& keys = QuickKeys();
    const auto folder = FreshFolder("soak");
    Soaked soaked;
    for (int round = 0; round < kWarmUpRounds; ++round) {
        soaked.failures += Round(round, keys, folder);
    }
    long before = ResidentBytes();
    for (int window = 0; window < kWindows; ++window) {
        for (int i = 0; i < kWindowRounds; ++i) {
            soaked.failures += Round(window * kWindowRounds + i, keys, folder);
            if (kept != nullptr) {
                kept->KeepOne();
            }
        }
        const long after = ResidentBytes();
        soaked.windowGrowth.push_back(after - before);
        before = after;
    }
    std::filesystem::remove_all(folder);
    return soaked;
}

// Memory that goes on growing with the rounds: every window grew.
bool GrowsWithRounds(const std::vector<long>& windowGrowth) {
    return *std::min_element(windowGrowth.begin(), windowGrowth.end()) >= kWindowLeakBytes;
}

std::string Kib(const std::vector<long>& bytes) {
    std::string text;
    for (const long value : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(value / 1024);
    }
    return text;
}

TEST(Soak, ThousandsOfKeysLeaveResidentMemoryFlat) {
    const Soaked soaked = Soak(nullptr);
    EXPECT_EQ(soaked.failures, 0);
    std::printf(
        "soak: %d rounds (%d keys imported), resident memory growth per window of %d "
        "rounds (KiB): %s\n",
        kWindows * kWindowRounds, 2 * kWindows * kWindowRounds, kWindowRounds,
        Kib(soaked.windowGrowth).c_str());
    RecordProperty("window_growth_kib", Kib(soaked.windowGrowth));
    if (kMeasure) {
        EXPECT_FALSE(GrowsWithRounds(soaked.windowGrowth))
            << "resident memory grew in every window of " << kWindowRounds
            << " rounds (KiB): " << Kib(soaked.windowGrowth);
    }
}

// The measurement itself: the same soak with one small block kept per round must be caught.
TEST(Soak, MeasurementCatchesOneSmallBlockKeptPerRound) {
    if (!kMeasure) {
        GTEST_SKIP() << "resident memory is not measured under the sanitizers";
    }
    KeptBlocks kept;
    const Soaked soaked = Soak(&kept);
    EXPECT_EQ(soaked.failures, 0);
    std::printf("soak with a block kept per round: growth per window (KiB): %s\n",
                Kib(soaked.windowGrowth).c_str());
    EXPECT_TRUE(GrowsWithRounds(soaked.windowGrowth)) << Kib(soaked.windowGrowth);
}

}  // namespace
}  // namespace qarvex::reliability
