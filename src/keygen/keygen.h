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

// 1 when a key pair of the given size was generated and both files were written, else 0.
// Paths are zero-terminated texts.
std::int32_t GenerateKeyPair(std::int32_t bits, const char* publicPath, const char* privatePath);

}  // namespace qarvex
