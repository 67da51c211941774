#pragma once

#include <span>

#include "common/byte_string.h"

namespace qarvex {

// The bytes in the opposite order: big-endian numbers become little-endian and back.
ByteString ReverseBytes(ByteView bytes);

// The same in place, eight bytes from each end at a time: every RSA block changes byte order
// on each call.
void ReverseInPlace(std::span<std::uint8_t> bytes) noexcept;

}  // namespace qarvex
