// The platform's PUBLICKEYBLOB and PRIVATEKEYBLOB layouts, built from a key's numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_string.h"
#include "keys/rsa_key_parts.h"

namespace qarvex {

// 20 + L bytes: header, bit length 8L, exponent, modulus least significant byte first.
ByteString BuildPublicKeyBlob(std::uint32_t publicExponent, ByteView modulus);

// The width of each of the five prime-related fields of a private key blob whose modulus is
// `modulusWidth` bytes: half of it, rounded up. An odd width (a 3000-bit key has 375 bytes)
// then still holds primes of up to half the modulus bits plus 4, as the CryptoAPI layer of .NET
// lays such keys out; for an even width it is the platform's documented bitlen / 16.
constexpr std::size_t PrivateBlobHalfWidth(std::size_t modulusWidth) noexcept {
    return modulusWidth / 2 + modulusWidth % 2;
}

// The length of a private key blob: header, modulus and private exponent of the modulus width,
// and the five half-width fields.
constexpr std::size_t PrivateBlobSize(std::size_t modulusWidth) noexcept {
    return 20 + 2 * modulusWidth + 5 * PrivateBlobHalfWidth(modulusWidth);
}

// PrivateBlobSize(L) bytes, each number in its fixed-width field. Empty when the key cannot be
// laid out: a number wider than its field.
ByteString BuildPrivateKeyBlob(const RsaKeyParts& parts);

}  // namespace qarvex
