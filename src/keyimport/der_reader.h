// The DER element reader that both key imports walk their structures with.
#pragma once

#include <cstdint>

#include "common/byte_string.h"

namespace qarvex {

// The content of the first element of input; rest receives what follows it. Accepts the tags
// 0x00 to 0x06 and 0x30, and lengths in the short, 0x81 and 0x82 forms. On failure both the
// result and rest are empty.
ByteString ReadDerElement(ByteView input, ByteString& rest);

// The bytes without their first byte when that byte is 0x00.
ByteString StripLeadingZero(ByteView bytes);

// The low 32 bits of an INTEGER's content read as an unsigned big-endian number.
std::uint32_t DerIntegerToUint32(ByteView content);

}  // namespace qarvex
