#include "common/byte_string.h"

namespace qarvex {

void SecureWipe(void* data, std::size_t size) noexcept {
    // Volatile stores are observable behaviour; the optimiser must keep them.
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

}  // namespace qarvex
