// Byte strings written out in tests as lists of byte values or as hex.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/byte_string.h"

namespace qarvex {

inline ByteString Bytes(std::initializer_list<int> values) {
    ByteString out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline ByteString Hex(std::string_view hex) {
    ByteString out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace qarvex
