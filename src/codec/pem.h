// Reading PEM armor (RFC 7468, read leniently) and laying Base64 out in lines.
#pragma once

#include <cstdint>

#include "common/byte_string.h"

namespace qarvex {

// The DER bytes inside a key text: the first armored block, or bare Base64 of a SEQUENCE.
// Empty when nothing usable is found.
ByteString ReadPemArmor(ByteView keyText);

// The text strictly between the first start marker and the first end marker behind it;
// empty when either is missing.
ByteString TextBetween(ByteView text, ByteView start, ByteView end);

// Cuts text into lines of width characters joined by terminator, with none after the last line.
ByteString WrapLines(ByteView text, std::int32_t width, ByteView terminator);

}  // namespace qarvex
