// The one owned byte string of the library: binary data, key material and texts alike.
// Its storage is wiped before it is released, so nothing it held survives in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace qarvex {

// Overwrites memory so that the compiler cannot drop the stores as dead.
void SecureWipe(void* data, std::size_t size) noexcept;

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using ByteString = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteString ToBytes(std::string_view text) {
    return ByteString(text.begin(), text.end());
}

inline ByteString ToBytes(ByteView bytes) {
    return ByteString(bytes.begin(), bytes.end());
}

inline std::string_view AsText(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline ByteView AsBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void Append(ByteString& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void Append(ByteString& out, std::string_view text) {
    Append(out, AsBytes(text));
}

}  // namespace qarvex
