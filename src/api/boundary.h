// The one guard at the C boundary: no exception leaves an exported function.
#pragma once

#include <cstring>
#include <utility>

#include "common/byte_string.h"

namespace qarvex {

template <typename Result, typename Work>
Result Guarded(Result failure, Work&& work) noexcept {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return failure;
    }
}

// The library's own copy of a text argument; a null pointer is the empty text.
inline ByteString CopyText(const char* text) {
    if (text == nullptr) {
        return {};
    }
    return ToBytes(std::string_view(text, std::strlen(text)));
}

}  // namespace qarvex
