// The platform's PUBLICKEYBLOB and PRIVATEKEYBLOB layouts, built from a key's numbers.
#pragma once

#include <cstdint>

#include "common/byte_string.h"
#include "keys/rsa_key_parts.h"

namespace qarvex {

// 20 + L bytes: header, bit length 8L, exponent, modulus least significant byte first.
ByteString BuildPublicKeyBlob(std::uint32_t publicExponent, ByteView modulus);

// 20 + 9H bytes (H = L / 2), each number in its fixed-width field. Empty when the key cannot be
// laid out: an odd modulus width or a number wider than its field.
ByteString BuildPrivateKeyBlob(const RsaKeyParts& parts);

}  // namespace qarvex
