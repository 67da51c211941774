#include "codec/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qarvex {
namespace {

TEST(ReverseBytes, Table) {
    struct Case {
        ByteString in;
        ByteString out;
    };
    const Case cases[] = {
        {{}, {}},
        {{0x7F}, {0x7F}},
        {{0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
        // Zero bytes at either end are kept, not trimmed as leading zeros of a number.
        {{0x00, 0x00, 0x01, 0x00}, {0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReverseBytes(c.in), c.out);
    }
}

TEST(ReverseBytes, WholeModulusSizedBufferAndBack) {
    ByteString in(256);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::uint8_t>(i);  // 00 at the start, FF at the end
    }
    const ByteString copy = in;
    const ByteString out = ReverseBytes(in);
    EXPECT_EQ(in, copy);
    ASSERT_EQ(out.size(), 256U);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.rbegin()));
    EXPECT_EQ(ReverseBytes(out), in);
}

// Every length up to and past the eight-byte steps from both ends, and the middle bytes they
// leave to the byte-wise loop: the same result as reversing one byte at a time.
TEST(ReverseInPlace, EveryLengthAgreesWithByteWiseReversal) {
    for (std::size_t n = 0; n <= 70; ++n) {
        ByteString bytes(n);
        for (std::size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        ByteString expected = bytes;
        std::reverse(expected.begin(), expected.end());
        ReverseInPlace(bytes);
        ASSERT_EQ(bytes, expected) << n;
    }
}

}  // namespace
}  // namespace qarvex
