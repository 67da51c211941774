/*
 * Tests the DER helpers against fixed byte inputs. One table-driven suite feeds each ElementCase
 * through ReadDerElement and compares both the content and the rest. Its cases cover the accepted
 * tags, the three length forms, and headers or contents that are cut short. Separate tests check
 * that a DerReader walk stops for good at its first failure, that only one zero byte is stripped,
 * and how INTEGER content maps to 32-bit values.
 */
#include "keyimport/der_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_bytes.h"

namespace qarvex {
namespace {

// Appends fillCount copies of fill to head, which builds an element whose content is fillCount
// bytes long without spelling each byte out.
ByteString Concat(ByteString head, std::size_t fillCount, std::uint8_t fill = 0xAB) {
    head.insert(head.end(), fillCount, fill);
    return head;
}

// One table row. name becomes the test name, and content and rest are what ReadDerElement must
// give back for input.
struct ElementCase {
    std::string name;
    ByteString input;
    ByteString content;
    ByteString rest;
};

class ReadDerElementTest : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ReadDerElementTest, GivesContentAndRest) {
    const ElementCase& c = GetParam();
    ByteString rest = Bytes({0xEE});  // must be overwritten on every path
    const ByteString content = ReadDerElement(c.input, rest);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(rest, c.rest);
}

// Every failing case expects an empty rest as well as empty content, because a failed Next clears
// rest_. In LongLengthRunsPastTheEnd the length 0xFFFF is 65535, which is more than the 10 bytes
// that follow. In TagZeroAccepted the element 00 00 has no content and leaves 02 behind it.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadDerElementTest,
    ::testing::Values(
        ElementCase{"IntegerZero", Bytes({0x02, 0x01, 0x00}), Bytes({0x00}), {}},
        ElementCase{"RestIsTheNextSibling", Bytes({0x02, 0x03, 0x01, 0x00, 0x01, 0x05, 0x00}),
                    Bytes({0x01, 0x00, 0x01}), Bytes({0x05, 0x00})},
        ElementCase{"NullHasEmptyContent", Bytes({0x05, 0x00}), {}, {}},
        ElementCase{"ShortForm0x80IsLength128",
                    Concat(Bytes({0x30, 0x80}), 128),
                    ByteString(128, 0xAB),
                    {}},
        ElementCase{"LongForm0x82",
                    Concat(Bytes({0x30, 0x82, 0x01, 0x0A}), 266),
                    ByteString(266, 0xAB),
                    {}},
        ElementCase{"NonMinimalLongForm0x81",
                    Concat(Bytes({0x30, 0x81, 0x05}), 5),
                    ByteString(5, 0xAB),
                    {}},
        ElementCase{"BooleanTagAccepted", Bytes({0x01, 0x01, 0xFF}), Bytes({0xFF}), {}},
        ElementCase{"TagZeroAccepted", Bytes({0x00, 0x00, 0x02}), {}, Bytes({0x02})},
        ElementCase{"ThreeByteLengthRefused", Bytes({0x30, 0x83, 0x00, 0x01, 0x00, 0xAB}), {}, {}},
        ElementCase{"ContextTagRefused", Bytes({0xA0, 0x03, 0x02, 0x01, 0x00}), {}, {}},
        ElementCase{"SetTagRefused", Bytes({0x31, 0x00}), {}, {}},
        ElementCase{"Utf8StringTagRefused", Bytes({0x0C, 0x00}), {}, {}},
        ElementCase{"LengthRunsPastTheEnd", Bytes({0x02, 0x05, 0x01, 0x02}), {}, {}},
        ElementCase{
            "LongLengthRunsPastTheEnd", Concat(Bytes({0x30, 0x82, 0xFF, 0xFF}), 10), {}, {}},
        ElementCase{"SingleByte", Bytes({0x30}), {}, {}}, ElementCase{"Empty", {}, {}, {}},
        ElementCase{"Truncated0x81", Bytes({0x30, 0x81}), {}, {}},
        ElementCase{"Truncated0x82", Bytes({0x30, 0x82, 0x01}), {}, {}}),
    [](const auto& param) { return param.param.name; });

// After the refused 0x0C tag, Rest is empty, so the valid INTEGER that follows it can no longer be
// read.
TEST(DerReader, WalksSiblingsAndStopsForGoodAfterAFailure) {
    const ByteString der = Bytes({0x02, 0x01, 0x07, 0x0C, 0x00, 0x02, 0x01, 0x09});
    DerReader reader(der);
    EXPECT_EQ(ToBytes(reader.Next()), Bytes({0x07}));
    EXPECT_FALSE(reader.AtEnd());
    EXPECT_TRUE(reader.Next().empty());  // 0x0C is not an accepted tag
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(reader.Next().empty());  // the INTEGER behind it is never reached
}

TEST(StripLeadingZero, RemovesAtMostOneZeroByte) {
    EXPECT_EQ(StripLeadingZero(Bytes({0x00, 0x80})), Bytes({0x80}));
    EXPECT_EQ(StripLeadingZero(Bytes({0x00})), ByteString{});
    EXPECT_EQ(StripLeadingZero(Bytes({0x7F})), Bytes({0x7F}));
    EXPECT_EQ(StripLeadingZero(ByteString{}), ByteString{});
    EXPECT_EQ(StripLeadingZero(Bytes({0x00, 0x00, 0x01})), Bytes({0x00, 0x01}));
}

// The second case takes its last four bytes FF FF FF FF and gives 4294967295. The third keeps only
// 00 00 00 01 and drops the leading 01.
TEST(DerIntegerToUint32, KeepsTheLowThirtyTwoBits) {
    EXPECT_EQ(DerIntegerToUint32(Bytes({0x01, 0x00, 0x01})), 65537u);
    EXPECT_EQ(DerIntegerToUint32(Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF})), 4294967295u);
    EXPECT_EQ(DerIntegerToUint32(Bytes({0x01, 0x00, 0x00, 0x00, 0x01})), 1u);
    EXPECT_EQ(DerIntegerToUint32(Bytes({0x80})), 128u);
    EXPECT_EQ(DerIntegerToUint32(ByteString{}), 0u);
}

// 80 00 00 01 fits with exactly four significant bytes. 00 01 00 00 00 01 still has five bytes
// once its single leading zero is set aside.
TEST(DerIntegerFitsUint32, CountsSignificantBytesOnly) {
    EXPECT_TRUE(DerIntegerFitsUint32(Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF})));
    EXPECT_TRUE(DerIntegerFitsUint32(Bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x01})));
    EXPECT_TRUE(DerIntegerFitsUint32(Bytes({0x80, 0x00, 0x00, 0x01})));
    EXPECT_FALSE(DerIntegerFitsUint32(Bytes({0x01, 0x00, 0x00, 0x00, 0x01})));
    EXPECT_FALSE(DerIntegerFitsUint32(Bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x01})));
}

}  // namespace
}  // namespace qarvex
