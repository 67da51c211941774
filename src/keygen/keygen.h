// Key pair generation and export as PEM: the work behind rsa_GetKey.
#pragma once

#include <cstdint>

#include "common/byte_string.h"
#include "handles/key_handles.h"
#include "keys/rsa_key_parts.h"

namespace qarvex {

enum class ExportForm : std::int32_t { PublicPem = 2, PrivatePem = 3 };

// The PEM text of the public or private key behind a handle; empty on failure.
ByteString ExportKey(KeyHandle handle, ExportForm form);

// The sizes a key pair is generated in, on every platform: 512 to 16384 bits in whole bytes (a
// multiple of 8, as the CryptoAPI's RSA providers generate them). 0 is not among them;
// GenerateKeyPair reads it as 2048.
inline constexpr std::int32_t kSmallestGeneratedBits = 512;
inline constexpr std::int32_t kLargestGeneratedBits = 16384;
bool IsGeneratedKeySize(std::int32_t bits) noexcept;

// 1 when a key pair of the given size (0: 2048) was generated and both files were written,
// else 0. A size outside IsGeneratedKeySize is refused before anything is generated. Paths are
// zero-terminated texts.
std::int32_t GenerateKeyPair(std::int32_t bits, const char* publicPath, const char* privatePath);

}  // namespace qarvex
