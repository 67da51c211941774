// What the tests expect of the run they are in: under `make test-fips` (QARVEX_EXPECT_FIPS
// set) libcrypto takes every algorithm from the FIPS provider, which refuses RSA keys below
// 2048 bits for signing, encrypting and generation. Tests only; the library never reads it.
#pragma once

#include <cstdlib>
#include <string_view>

namespace qarvex {

// Whether this run has the FIPS provider as libcrypto's only source of algorithms.
inline bool FipsRun() {
    const char* value = std::getenv("QARVEX_EXPECT_FIPS");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// Whether a key of `bits` signs, encrypts and is generated in this run. Verifying and
// decrypting take 1024 bits and up in either run.
inline bool SignsEncryptsAndGeneratesAt(int bits) {
    return !FipsRun() || bits >= 2048;
}

// The key size for tests that generate keys again and again for a subject other than the key
// (files, locks, allocation failures): 512 bits keep them fast, and under FIPS, which generates
// nothing smaller, 2048.
inline int QuickGeneratedBits() {
    return FipsRun() ? 2048 : 512;
}

// The fixture pair (its file stem in tests/data/keys) for tests that repeat private operations
// thousands of times for a subject other than the key (leaks, allocation failures): the
// 1024-bit pair is three to four times quicker; under FIPS, which signs and encrypts with
// nothing below 2048 bits, the 2048-bit pair.
inline const char* QuickFixture() {
    return FipsRun() ? "signature_leading_zero_2048" : "signature_leading_zero_1024";
}

}  // namespace qarvex
