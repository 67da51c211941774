#include "codec/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/test_bytes.h"

namespace qarvex {
namespace {

ByteString Decode(std::string_view text) {
    return Base64Decode(AsBytes(text));
}

std::string Encode(const ByteString& bytes) {
    return std::string(AsText(Base64Encode(bytes)));
}

// Bytes that differ at every position, so that a swapped or shifted byte shows.
ByteString Pattern(std::size_t n) {
    ByteString out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 167 + 13);
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string_view text;
    std::string_view hex;
};

class Base64DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTable, GivesExpectedBytes) {
    EXPECT_EQ(Decode(GetParam().text), Hex(GetParam().hex));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTable,
    testing::Values(DecodeCase{"FullGroup", "QUJD", "414243"}, DecodeCase{"OnePad", "QUI=", "4142"},
                    DecodeCase{"TwoPads", "QQ==", "41"},
                    DecodeCase{"Foobar", "Zm9vYmFy", "666f6f626172"},
                    DecodeCase{"PlusAndSlash", "+/8=", "fbff"}, DecodeCase{"Empty", "", ""},
                    DecodeCase{"OnlySpacesAndLineBreaks", "  \r\n \r\n ", ""},
                    DecodeCase{"SpaceAndCrLfDeleted", "QU JD\r\nRA==", "41424344"},
                    DecodeCase{"CrSpacesLfIsOnePair", "QU\r  \nJD", "414243"},
                    // Lower case is a different value, not a folded one.
                    DecodeCase{"LowerCaseDiffers", "qujd", "aae8dd"},
                    // A short last group ends like padding.
                    DecodeCase{"UnpaddedTwoBytes", "QUI", "4142"},
                    DecodeCase{"UnpaddedOneByte", "QQ", "41"},
                    DecodeCase{"UnpaddedAfterFullGroup", "QUJDRA", "41424344"},
                    DecodeCase{"LoneSixBitsGiveNothing", "Q", ""},
                    // A last group that stops at its first position carries no data.
                    DecodeCase{"TrailingLfAlone", "QUJD\n", "414243"},
                    DecodeCase{"TrailingStrayPad", "QUJD=", "414243"},
                    DecodeCase{"PaddedThenLfAlone", "QUJDRA==\n", "41424344"},
                    DecodeCase{"PaddedThenManyLfs", "QQ==\n\n\n\n\n\n", "41"},
                    DecodeCase{"TrailingLoneCr", "QUJD\r", "414243"},
                    // High bytes are outside the alphabet, not negative indexes.
                    DecodeCase{"HighByteEndsGroup", "QUI\xC3", "4142"},
                    DecodeCase{"HighByteAfterGroup", "QUJD\xFF\xFF", "414243"}),
    [](const testing::TestParamInfo<DecodeCase>& param) { return param.param.name; });

// Every byte value in the last position: the 64 alphabet characters give their value, the
// space is deleted and every other byte ends the group.
TEST(Base64Decode, EveryByteValueInLastPosition) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        std::string text = "QUJ";
        text.push_back(static_cast<char>(c));
        const std::size_t index = kAlphabet.find(static_cast<char>(c));
        ByteString expected = Hex("4142");
        if (index != std::string_view::npos) {
            expected.push_back(static_cast<std::uint8_t>(0x40 | index));
        }
        EXPECT_EQ(Decode(text), expected) << "byte " << c;
    }
}

// The same inside a long text, where characters are decoded sixteen at a time: every byte
// value at every position of a block of sixteen.
TEST(Base64Decode, EveryByteValueInsideLongText) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string groups = "QUJDQUJDQUJDQUJD";
    for (std::size_t at = 16; at < 32; ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string text = groups + groups + groups;
            text[at] = static_cast<char>(c);
            const std::size_t index = kAlphabet.find(static_cast<char>(c));
            if (c == ' ') {
                std::string expected = text;
                expected.erase(at, 1);
                EXPECT_EQ(Decode(text), Decode(expected)) << "byte " << c << " at " << at;
                continue;
            }
            ByteString bytes(36);
            for (std::size_t group = 0; group < 12; ++group) {
                bytes[3 * group] = 0x41;
                bytes[3 * group + 1] = 0x42;
                bytes[3 * group + 2] = 0x43;
            }
            // Outside the alphabet the group stops: its later positions count as zero.
            const auto value =
                static_cast<std::uint32_t>(index == std::string_view::npos ? 0 : index);
            std::uint32_t sextets[4] = {16, 20, 9, 3};  // "QUJD"
            sextets[at % 4] = value;
            if (index == std::string_view::npos) {
                for (std::size_t k = at % 4; k < 4; ++k) {
                    sextets[k] = 0;
                }
            }
            const std::size_t g = at / 4;
            bytes[3 * g] = static_cast<std::uint8_t>((sextets[0] << 2) | (sextets[1] >> 4));
            bytes[3 * g + 1] = static_cast<std::uint8_t>((sextets[1] << 4) | (sextets[2] >> 2));
            bytes[3 * g + 2] = static_cast<std::uint8_t>((sextets[2] << 6) | sextets[3]);
            EXPECT_EQ(Decode(text), bytes) << "byte " << c << " at " << at;
        }
    }
}

// Only the space is deleted: any other byte outside the alphabet (a tab, a lone CR or LF, a
// byte of the system code page) takes a position and so shifts every group behind it.
TEST(Base64Decode, OnlyTheSpaceIsDeleted) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (kAlphabet.find(static_cast<char>(c)) != std::string_view::npos) {
            continue;
        }
        const std::string text = "QU" + std::string(1, static_cast<char>(c)) + "JDQUJD";
        EXPECT_EQ(Decode(text) == Hex("414243414243"), c == ' ') << "byte " << c;
    }
}

// Padding or a lone LF inside the text spoils only its own group: the output keeps three bytes
// per group and the groups after it decode as usual.
TEST(Base64Decode, StopInsideTextKeepsLaterGroups) {
    for (const std::string_view text :
         {"QQ==QUJD", "QU\nJQUJD", "QU\rJQUJD", "QUJ\xC3QUJD", "QUJD\n\n\n\nQUJD"}) {
        const ByteString out = Decode(text);
        ASSERT_EQ(out.size(), text.size() / 4 * 3) << text;
        EXPECT_EQ(ByteString(out.end() - 3, out.end()), Hex("414243")) << text;
    }
}

TEST(Base64Decode, LeavesInputUnchanged) {
    const std::string text = "QU JD\r\nRA==";
    const std::string copy = text;
    Decode(text);
    EXPECT_EQ(text, copy);
}

struct EncodeCase {
    const char* name;
    std::string_view hex;
    std::string_view text;
};

class Base64EncodeTable : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64EncodeTable, GivesExpectedText) {
    EXPECT_EQ(Encode(Hex(GetParam().hex)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64EncodeTable,
    testing::Values(EncodeCase{"Empty", "", ""}, EncodeCase{"OneByte", "41", "QQ=="},
                    EncodeCase{"TwoBytes", "4142", "QUI="},
                    EncodeCase{"ThreeBytes", "414243", "QUJD"},
                    EncodeCase{"FourBytes", "41424344", "QUJDRA=="},
                    EncodeCase{"Foobar", "666f6f626172", "Zm9vYmFy"},
                    EncodeCase{"Zeros", "000000", "AAAA"}, EncodeCase{"Ones", "ffffff", "////"},
                    EncodeCase{"PlusAndSlash", "fbff", "+/8="},
                    EncodeCase{"ZeroInside", "410041", "QQBB"}),
    [](const testing::TestParamInfo<EncodeCase>& param) { return param.param.name; });

// Every 6-bit value maps to its alphabet character, whatever position it takes.
TEST(Base64Encode, EverySextetValue) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t v = 0; v < 64; ++v) {
        const ByteString bytes = {static_cast<std::uint8_t>(v << 2 | v >> 4),
                                  static_cast<std::uint8_t>(v << 4 | v >> 2),
                                  static_cast<std::uint8_t>(v << 6 | v)};
        EXPECT_EQ(Encode(bytes), std::string(4, kAlphabet[v])) << "value " << v;
    }
    // The alphabet in order and shifted by every lane of a block of sixteen characters, where
    // characters are made sixteen at a time.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        std::string expected;
        for (std::size_t k = 0; k < 64 + 16; ++k) {
            expected.push_back(kAlphabet[(k + shift) % 64]);
        }
        ByteString bytes;
        for (std::size_t k = 0; k < expected.size(); k += 4) {
            const auto value = [&](std::size_t at) {
                return static_cast<std::uint32_t>(kAlphabet.find(expected[at]));
            };
            const std::uint32_t word =
                value(k) << 18 | value(k + 1) << 12 | value(k + 2) << 6 | value(k + 3);
            bytes.push_back(static_cast<std::uint8_t>(word >> 16));
            bytes.push_back(static_cast<std::uint8_t>(word >> 8));
            bytes.push_back(static_cast<std::uint8_t>(word));
        }
        EXPECT_EQ(Encode(bytes), expected) << "shift " << shift;
    }
}

TEST(Base64Encode, OneLineOfPaddedLength) {
    for (const std::size_t n : {48U, 200U}) {
        const std::string text = Encode(Pattern(n));
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    }
}

TEST(Base64, RoundTripEveryLength) {
    for (std::size_t n = 0; n <= 400; ++n) {
        const ByteString bytes = Pattern(n);
        const ByteString text = Base64Encode(bytes);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4) << n;
        ASSERT_EQ(Base64Decode(text), bytes) << n;
    }
}

// Texts of about 1024 characters, where the decoder's scratch moves from the stack to the heap,
// with and without CR LF line breaks: the same bytes either way.
TEST(Base64, RoundTripAcrossScratchSizes) {
    for (std::size_t n = 750; n <= 800; ++n) {
        const ByteString bytes = Pattern(n);
        const ByteString text = Base64Encode(bytes);
        ASSERT_EQ(Base64Decode(text), bytes) << n;
        ByteString lines;
        for (std::size_t i = 0; i < text.size(); i += 64) {
            lines.insert(lines.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                         text.begin() + static_cast<std::ptrdiff_t>(std::min(i + 64, text.size())));
            lines.push_back('\r');
            lines.push_back('\n');
        }
        ASSERT_EQ(Base64Decode(lines), bytes) << n;
    }
}

// Text from outside the library may drop the padding; it must decode all the same.
TEST(Base64, UnpaddedRoundTripEveryLength) {
    for (std::size_t n = 0; n <= 64; ++n) {
        const ByteString bytes = Pattern(n);
        ByteString text = Base64Encode(bytes);
        text.erase(std::find(text.begin(), text.end(), '='), text.end());
        ASSERT_EQ(Base64Decode(text), bytes) << n;
    }
}

}  // namespace
}  // namespace qarvex
