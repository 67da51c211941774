#pragma once

#include "common/byte_string.h"

namespace qarvex {

// The bytes in the opposite order: big-endian numbers become little-endian and back.
ByteString ReverseBytes(ByteView bytes);

}  // namespace qarvex
