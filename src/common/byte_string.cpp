#include "common/byte_string.h"

#include <cstring>

namespace qarvex {

void SecureWipe(void* data, std::size_t size) noexcept {
    if (size == 0) {
        return;
    }
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, size);
    // The compiler must assume this reads the memory, so the stores above are never dropped.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    // Volatile stores are observable behaviour; the optimiser must keep them.
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
#endif
}

}  // namespace qarvex
