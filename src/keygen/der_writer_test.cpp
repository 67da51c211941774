#include "keygen/der_writer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "codec/pem.h"

namespace qarvex {
namespace {

ByteString Bytes(std::initializer_list<std::uint8_t> list) {
    return ByteString(list);
}

struct LengthCase {
    std::size_t contentSize;
    ByteString header;  // tag and length octets
};

TEST(WriteDerElement, LengthOctetsUseTheShortestDefiniteForm) {
    const std::vector<LengthCase> cases = {
        {0, Bytes({0x04, 0x00})},
        {127, Bytes({0x04, 0x7F})},
        {128, Bytes({0x04, 0x81, 0x80})},
        {255, Bytes({0x04, 0x81, 0xFF})},
        {256, Bytes({0x04, 0x82, 0x01, 0x00})},
        {65535, Bytes({0x04, 0x82, 0xFF, 0xFF})},
        {65536, Bytes({0x04, 0x83, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        const ByteString content(c.contentSize, 0x11);
        const ByteString element = WriteDerElement(0x04, content);
        SCOPED_TRACE(c.contentSize);
        ASSERT_EQ(element.size(), c.header.size() + c.contentSize);
        EXPECT_EQ(ByteString(element.begin(), element.begin() + c.header.size()), c.header);
    }
}

TEST(WriteDerElement, HighFirstByteGetsASignByteCountedInTheLength) {
    EXPECT_EQ(WriteDerElement(0x02, Bytes({0x80})), Bytes({0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(WriteDerElement(0x02, Bytes({0x7F})), Bytes({0x02, 0x01, 0x7F}));
    // 127 content bytes plus the sign byte cross into the long form.
    const ByteString element = WriteDerElement(0x02, ByteString(127, 0xFF));
    EXPECT_EQ(ByteString(element.begin(), element.begin() + 4), Bytes({0x02, 0x81, 0x80, 0x00}));
    EXPECT_EQ(element.size(), 3u + 128u);
}

TEST(WriteDerElement, WritesOnlyTheTagsLowByte) {
    EXPECT_EQ(WriteDerElement(0x130, {}), Bytes({0x30, 0x00}));
}

TEST(ExponentToBytes, BigEndianWithoutLeadingZeros) {
    const struct {
        std::uint32_t exponent;
        ByteString content;
    } cases[] = {
        {3, Bytes({0x03})},
        {65537, Bytes({0x01, 0x00, 0x01})},
        {0x100, Bytes({0x01, 0x00})},
        {0x80000001u, Bytes({0x80, 0x00, 0x00, 0x01})},
        {0xFFFFFFFFu, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExponentToBytes(c.exponent), c.content) << c.exponent;
    }
    EXPECT_EQ(WriteDerElement(0x02, ExponentToBytes(0x80000001u)),
              Bytes({0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x01}));
}

std::vector<std::string> Lines(ByteView text) {
    std::vector<std::string> lines;
    std::string current;
    for (const std::uint8_t byte : text) {
        if (byte == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    EXPECT_TRUE(current.empty()) << "text does not end in LF";
    return lines;
}

TEST(AssemblePem, LaysOutSixtyFourCharacterLinesEachEndedByOneLineFeed) {
    const struct {
        std::size_t derSize;
        std::vector<std::size_t> bodyLines;
    } cases[] = {
        {162, {64, 64, 64, 24}},  // a 1024-bit public key
        {96, {64, 64}},           // Base64 of exactly two full lines
        {1, {4}},
        {294, {64, 64, 64, 64, 64, 64, 8}},  // a 2048-bit public key: 451 bytes in all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.derSize);
        ByteString der(c.derSize, 0);
        for (std::size_t i = 0; i < der.size(); ++i) {
            der[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        const ByteString pem = AssemblePem(der, "-----BEGIN X-----", "-----END X-----");
        const auto lines = Lines(pem);
        ASSERT_EQ(lines.size(), c.bodyLines.size() + 2);
        EXPECT_EQ(lines.front(), "-----BEGIN X-----");
        EXPECT_EQ(lines.back(), "-----END X-----");
        for (std::size_t i = 0; i < c.bodyLines.size(); ++i) {
            EXPECT_EQ(lines[i + 1].size(), c.bodyLines[i]) << "line " << i;
        }
        EXPECT_EQ(AsText(pem).find('\r'), std::string_view::npos);
        EXPECT_EQ(ReadPemArmor(pem), der);
    }
}

}  // namespace
}  // namespace qarvex
