// The one owned byte string of the library: binary data, key material and texts alike.
// Its storage is wiped before it is released, so nothing it held survives in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A copy in one block move: a range constructor of a vector with an allocator of its own
// copies element by element.
inline ByteString ToBytes(ByteView bytes) {
    ByteString out(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
    return out;
}

inline ByteString ToBytes(std::string_view text) {
    ByteString out(text.size());
    if (!text.empty()) {
        std::memcpy(out.data(), text.data(), text.size());
    }
    return out;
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
