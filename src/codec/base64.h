// Base64 (RFC 4648 section 4, standard alphabet) in both directions.
#pragma once

#include "common/byte_string.h"

namespace qarvex {

// Lenient decoder: deletes spaces and CR LF pairs, decodes groups of four, and lets the first
// character outside the alphabet end its group. Never fails; malformed text gives whatever
// bytes these rules yield.
ByteString Base64Decode(ByteView text);

// The character mapping under Base64Decode: out[i] is the value (0 to 63) of text[i], or 0x80
// for a character outside the alphabet. Arithmetic alone: no branch and no memory address
// depends on a character. out holds text.size() bytes.
void MapBase64Chars(ByteView text, std::uint8_t* out);

// Padded encoder on a single line: 4 * ceil(n / 3) characters for n bytes.
ByteString Base64Encode(ByteView bytes);

}  // namespace qarvex
