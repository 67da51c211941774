// Key handles as attack surface: whatever 32-bit value a host passes, every handle-taking
// function answers with its failure value unless the value is a live handle it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

// A valid signature and ciphertext make a refusal mean the handle, not the input.
struct Probe {
    std::string message;
    std::string signature;
    std::string ciphertext;
};

int Refusals(KeyHandle handle, const Probe& probe) {
    int refused = 0;
    refused += rsa_Check(handle, probe.message.c_str(), probe.signature.c_str()) == 0;
    refused += *rsa_PuEnc(handle, probe.message.c_str()) == '\0';
    refused += *rsa_PiDec(handle, probe.ciphertext.c_str()) == '\0';
    refused += *rsa_Sign(handle, probe.message.c_str()) == '\0';
    return refused;
}

class Handles : public ::testing::Test {
  protected:
    void SetUp() override {
        live_ = rsa_SetPiKey(LibraryKeys().privatePem.c_str());
        ASSERT_NE(live_, 0u);
        probe_.message = "probe";
        probe_.signature = rsa_Sign(live_, probe_.message.c_str());
        probe_.ciphertext = rsa_PuEnc(live_, probe_.message.c_str());
        ASSERT_EQ(Refusals(live_, probe_), 0);
    }
    void TearDown() override { EXPECT_EQ(rsa_Free(live_), 1); }

    KeyHandle live_ = 0;
    Probe probe_;
};

TEST_F(Handles, RandomValuesAreRefused) {
    std::mt19937 random(0x51a7e);
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        const auto value = static_cast<KeyHandle>(random());
        if (value == live_) {
            continue;
        }
        accepted += 4 - Refusals(value, probe_);
        accepted += rsa_Free(value);
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(Refusals(live_, probe_), 0);
}

// Values next to a live one: the same record under every other generation, neighbouring
// records, single-bit flips, and the edges of the 32-bit range.
TEST_F(Handles, ValuesNearALiveHandleAreRefused) {
    std::set<KeyHandle> values = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (int bit = 0; bit < 32; ++bit) {
        values.insert(live_ ^ (1u << bit));
    }
    for (KeyHandle delta = 1; delta < 64; ++delta) {
        values.insert(live_ + delta);
        values.insert(live_ - delta);
    }
    for (std::uint32_t high = 0; high < 1024; ++high) {
        values.insert((high << 22) | (live_ & 0x3FFFFFu));
    }
    values.erase(live_);
    int accepted = 0;
    for (const KeyHandle value : values) {
        accepted += 4 - Refusals(value, probe_) + rsa_Free(value);
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(Refusals(live_, probe_), 0);
}

// Thousands of freed values, freed in an order other than their issue order, stay refused
// while new keys are imported and freed around them.
TEST_F(Handles, FreedValuesStayRefused) {
    std::vector<KeyHandle> freed;
    for (int i = 0; i < 5000; ++i) {
        const KeyHandle handle = rsa_SetPuKey(LibraryKeys().publicPem.c_str());
        ASSERT_NE(handle, 0u);
        freed.push_back(handle);
    }
    std::shuffle(freed.begin(), freed.end(), std::mt19937(7));
    for (const KeyHandle handle : freed) {
        ASSERT_EQ(rsa_Free(handle), 1);
    }
    for (int i = 0; i < 5000; ++i) {
        const KeyHandle handle = rsa_SetPuKey(LibraryKeys().publicPem.c_str());
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(rsa_Free(handle), 1);
    }
    int accepted = 0;
    for (const KeyHandle handle : freed) {
        accepted += 4 - Refusals(handle, probe_) + rsa_Free(handle);
    }
    EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace qarvex::reliability
