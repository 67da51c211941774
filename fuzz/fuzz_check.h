// What every fuzz target shares: the oracle check that aborts, and small byte helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/byte_string.h"
#include "keygen/der_writer.h"

namespace qarvex::fuzz {

// An oracle failure is a finding like a crash: libFuzzer keeps the input that caused it.
[[noreturn]] inline void OracleFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "oracle failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                             \
    do {                                                                  \
        if (!(condition)) {                                               \
            ::qarvex::fuzz::OracleFailed(#condition, __FILE__, __LINE__); \
        }                                                                 \
    } while (false)

inline ByteView Input(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? ByteView{} : ByteView(data, size);
}

inline bool Equal(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The number without its leading zero bytes: two encodings of one value compare equal.
inline ByteView Significant(ByteView number) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0x00) {
        ++skip;
    }
    return number.subspan(skip);
}

// A PEM text around der, laid out as key export writes it.
inline ByteString Armor(ByteView der, std::string_view label) {
    const std::string name(label);
    return AssemblePem(der, "-----BEGIN " + name + "-----", "-----END " + name + "-----");
}

}  // namespace qarvex::fuzz
