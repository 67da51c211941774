// The four RSA operations on a key handle, with the byte order and text forms hosts see.
#pragma once

#include <cstdint>

#include "common/byte_string.h"
#include "handles/key_handles.h"

namespace qarvex {

// Base64 of the big-endian PKCS #1 v1.5 ciphertext; empty on failure.
ByteString EncryptText(KeyHandle handle, ByteView message);
// The plaintext up to its first zero byte; empty on failure.
ByteString DecryptText(KeyHandle handle, ByteView base64Ciphertext);
// Base64 of the big-endian PKCS #1 v1.5 SHA-256 signature; empty on failure.
ByteString SignText(KeyHandle handle, ByteView message);
// 1 for a valid signature of message, else 0.
std::int32_t VerifyText(KeyHandle handle, ByteView message, ByteView base64Signature);

}  // namespace qarvex
