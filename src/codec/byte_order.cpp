#include "codec/byte_order.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qarvex {
namespace {

// The eight bytes of `word` in the opposite order (compilers make this one instruction).
// Swapping a word's bytes reverses them in memory whatever the host's byte order.
constexpr std::uint64_t ByteSwap64(std::uint64_t word) noexcept {
    word = ((word & 0x00FF00FF00FF00FFULL) << 8) | ((word >> 8) & 0x00FF00FF00FF00FFULL);
    word = ((word & 0x0000FFFF0000FFFFULL) << 16) | ((word >> 16) & 0x0000FFFF0000FFFFULL);
    return (word << 32) | (word >> 32);
}
static_assert(ByteSwap64(0x0102030405060708ULL) == 0x0807060504030201ULL);

}  // namespace

ByteString ReverseBytes(ByteView bytes) {
    return ByteString(bytes.rbegin(), bytes.rend());
}

void ReverseInPlace(std::span<std::uint8_t> bytes) noexcept {
    std::size_t front = 0;
    std::size_t back = bytes.size();
    while (back - front >= 16) {
        const std::span<std::uint8_t, 8> head = bytes.subspan(front).first<8>();
        const std::span<std::uint8_t, 8> tail = bytes.subspan(back - 8).first<8>();
        std::uint64_t headWord = 0;
        std::uint64_t tailWord = 0;
        std::memcpy(&headWord, head.data(), 8);
        std::memcpy(&tailWord, tail.data(), 8);
        headWord = ByteSwap64(headWord);
        tailWord = ByteSwap64(tailWord);
        std::memcpy(head.data(), &tailWord, 8);
        std::memcpy(tail.data(), &headWord, 8);
        front += 8;
        back -= 8;
    }
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(front),
                 bytes.begin() + static_cast<std::ptrdiff_t>(back));
}

}  // namespace qarvex
