// Base64 (RFC 4648 section 4, standard alphabet) in both directions.
#pragma once

#include "common/byte_string.h"

namespace qarvex {

// Lenient decoder: deletes spaces and CR LF pairs, decodes groups of four, and lets the first
// character outside the alphabet end its group. Never fails; malformed text gives whatever
// bytes these rules yield.
ByteString Base64Decode(ByteView text);

// Padded encoder on a single line: 4 * ceil(n / 3) characters for n bytes.
ByteString Base64Encode(ByteView bytes);

}  // namespace qarvex
