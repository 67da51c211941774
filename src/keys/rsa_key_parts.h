// The numbers of one RSA key as they travel between parsers, blob builders and writers.
#pragma once

#include <cstdint>

#include "common/byte_string.h"

namespace qarvex {

// Every byte string is an unsigned magnitude, most significant byte first; empty means absent.
struct RsaKeyParts {
    std::uint32_t publicExponent = 0;  // 0 means absent
    ByteString modulus;
    ByteString privateExponent;
    ByteString prime1;
    ByteString prime2;
    ByteString exponent1;    // d mod (p - 1)
    ByteString exponent2;    // d mod (q - 1)
    ByteString coefficient;  // q^-1 mod p

    void Clear() { *this = RsaKeyParts{}; }
};

}  // namespace qarvex
