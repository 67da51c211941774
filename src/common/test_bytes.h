// Byte strings written out in tests as lists of byte values.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "common/byte_string.h"

namespace qarvex {

inline ByteString Bytes(std::initializer_list<int> values) {
    ByteString out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace qarvex
