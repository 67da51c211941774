/*
 * Tests ReadPemArmor, TextBetween and WrapLines against tables and against a key written by
 * OpenSSL. The parameterised table feeds ReadPemArmor line-break variants, text around the armor,
 * bare Base64 and broken armor. Each case expects either the fixture's DER or an empty result.
 * WritePem rebuilds the library's layout from Base64Encode and WrapLines, so the layout tests
 * compare that writer with OpenSSL's bytes and round-trip many DER lengths through the reader.
 */
#include "codec/pem.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/base64.h"

#include "common/test_bytes.h"

namespace qarvex {
namespace {

// A 1024-bit RSA public key as written by `openssl pkey -pubout`, and its DER from
// `openssl pkey -pubin -outform DER`: 162 bytes, four Base64 lines of 64, 64, 64 and 24.
constexpr std::string_view kOpensslPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC4OMRGtFmdDwKkmoQzdl2YUa+s\n"
    "lXaBRo78ihZ5wmxbWE3SLRTJx1sFpWj55pFt5gpDMxjL+CpiemkAR/YzUZMPqMMc\n"
    "LZngcBUx0rm8RtOta+bduB7IBWjnP9QExtM1vp/3o9rKRJ/TN1TCMpr2pg6170ln\n"
    "t4AqjrAq8M83K1hdHQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr std::string_view kOpensslDerHex =
    "30819f300d06092a864886f70d010101050003818d0030818902818100b838c446b4599d0f02a49a8433765d98"
    "51afac957681468efc8a1679c26c5b584dd22d14c9c75b05a568f9e6916de60a433318cbf82a627a690047f633"
    "51930fa8c31c2d99e0701531d2b9bc46d3ad6be6ddb81ec80568e73fd404c6d335be9ff7a3daca449fd33754c2"
    "329af6a60eb5ef4967b7802a8eb02af0cf372b585d1d0203010001";

// Replaces each occurrence, searching on from behind the last one, so turning "\n" into "\r\n"
// gives one CR LF pair per LF.
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos;
         hit = text.find(from, at)) {
        out.append(text.substr(at, hit - at)).append(to);
        at = hit + from.size();
    }
    return out.append(text.substr(at));
}

// The layout the library writes: BEGIN line, 64-character lines, END line, each ended by LF.
std::string WritePem(std::string_view label, const ByteString& der) {
    // WrapLines puts no break after the last Base64 line, so the "\n" before the END line supplies
    // it.
    const ByteString body = WrapLines(Base64Encode(der), 64, AsBytes("\n"));
    return "-----BEGIN " + std::string(label) + "-----\n" + std::string(AsText(body)) +
           "\n-----END " + std::string(label) + "-----\n";
}

ByteString Read(std::string_view text) {
    return ReadPemArmor(AsBytes(text));
}

// The four Base64 lines with their LFs. The BEGIN line and its LF are 5 + 16 + 5 + 1 = 27
// characters; the END line and its LF are 5 + 14 + 5 + 1 = 25.
const std::string kBody = std::string(kOpensslPem.substr(27, kOpensslPem.size() - 27 - 25));

struct ArmorCase {
    const char* name;
    std::string text;
    bool givesKey;  // the DER of kOpensslPem, or else the empty byte string
};

class ReadPemArmorTable : public testing::TestWithParam<ArmorCase> {};

// Different cases fail at different steps. CR-only text still reads because CR is dropped like LF.
// A zero byte first leaves nothing to read. A single hyphen run gives an empty label, and the
// ten-hyphen BEGIN line built from it is absent. Lower-case markers hold no BEGIN to replace, so
// the END line sought is the BEGIN line again.
TEST_P(ReadPemArmorTable, FindsTheKeyOrNothing) {
    const ByteString expected = GetParam().givesKey ? Hex(kOpensslDerHex) : ByteString{};
    EXPECT_EQ(Read(GetParam().text), expected);
}

// The lambda names each instance after its case, so a failure reports names such as
// Cases/ReadPemArmorTable.FindsTheKeyOrNothing/CrOnlyLineBreaks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPemArmorTable,
    testing::Values(
        ArmorCase{"OpensslLf", std::string(kOpensslPem), true},
        ArmorCase{"CrLfLineBreaks", Replace(kOpensslPem, "\n", "\r\n"), true},
        ArmorCase{"CrOnlyLineBreaks", Replace(kOpensslPem, "\n", "\r"), true},
        ArmorCase{"NoFinalLineBreak", std::string(kOpensslPem.substr(0, kOpensslPem.size() - 1)),
                  true},
        ArmorCase{"OneLongLine", Replace(kOpensslPem, "\n", ""), true},
        ArmorCase{
            "TextAroundArmor",
            "Subject: test key\nissued 2026\n" + std::string(kOpensslPem) + "trailing notes\n",
            true},
        ArmorCase{"SecondBlockIgnored",
                  std::string(kOpensslPem) +
                      "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n",
                  true},
        ArmorCase{"BytesAfterZeroIgnored",
                  std::string(kOpensslPem) + std::string(1, '\0') + "-----garbage", true},
        ArmorCase{"BareBase64Lines", kBody, true},
        ArmorCase{"BareBase64CrLf", Replace(kBody, "\n", "\r\n"), true},
        ArmorCase{"BareBase64OneLine", Replace(kBody, "\n", ""), true},
        ArmorCase{"Empty", "", false},
        ArmorCase{"MismatchedLabel", Replace(kOpensslPem, "END PUBLIC", "END RSA PUBLIC"), false},
        ArmorCase{"LowerCaseMarkers", Replace(Replace(kOpensslPem, "BEGIN", "begin"), "END", "end"),
                  false},
        ArmorCase{"MissingEndLine", std::string(kOpensslPem.substr(0, kOpensslPem.size() - 25)),
                  false},
        ArmorCase{"SingleHyphenRun", "-----BEGIN PUBLIC KEY\n" + kBody, false},
        ArmorCase{"EmptyBody", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", false},
        // Bare Base64 must decode to a SEQUENCE: QUJD is 41 42 43.
        ArmorCase{"BareBase64NotSequence", "QUJD\n", false},
        ArmorCase{"ZeroBeforeArmor", std::string(1, '\0') + std::string(kOpensslPem), false}),
    [](const testing::TestParamInfo<ArmorCase>& param) { return param.param.name; });

// Armor is not checked for content: any label pairs with its END line, and the body comes back
// whatever it decodes to.
TEST(ReadPemArmor, AnyLabelAnyBody) {
    // The label here is "BEGIN X", and the END line is found without a line break after it.
    EXPECT_EQ(Read("-----BEGIN X-----\nQUJD\n-----END X-----"), Hex("414243"));
}

TEST(TextBetween, Table) {
    struct Case {
        std::string_view text, start, end, between;
    };
    // "---------" has nine hyphens: the end search starts at 5, where only four remain.
    const Case cases[] = {
        {"a<x>b", "<", ">", "x"},
        {"a<>b", "<", ">", ""},
        {"a<x>b<y>", "<", ">", "x"},
        {"ax>b", "<", ">", ""},
        {"a<xb", "<", ">", ""},
        // The end search starts behind the start marker, so an earlier end marker is skipped.
        {">a<x>", "<", ">", "x"},
        // Markers may overlap in their characters but not in their positions.
        {"-----x-----", "-----", "-----", "x"},
        {"---------", "-----", "-----", ""},
        // Case-sensitive.
        {"<A>", "<a", ">", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsText(TextBetween(AsBytes(c.text), AsBytes(c.start), AsBytes(c.end))), c.between)
            << c.text;
    }
}

TEST(WrapLines, Table) {
    const std::string hundred = std::string(64, 'a') + std::string(36, 'b');
    struct Case {
        std::string text;
        std::int32_t width;
        std::string_view terminator;
        std::string wrapped;
    };
    // A width of 0 or below and empty text both give empty output; an empty terminator simply
    // rejoins the lines.
    const Case cases[] = {
        {hundred, 64, "\n", std::string(64, 'a') + "\n" + std::string(36, 'b')},
        {std::string(64, 'a'), 64, "\n", std::string(64, 'a')},
        {std::string(128, 'a'), 64, "\n", std::string(64, 'a') + "\n" + std::string(64, 'a')},
        {"abcde", 2, "\r\n", "ab\r\ncd\r\ne"},
        {"", 64, "\n", ""},
        {"abc", 0, "\n", ""},
        {"abc", -1, "\n", ""},
        {"abc", 1, "", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AsText(WrapLines(AsBytes(c.text), c.width, AsBytes(c.terminator))), c.wrapped)
            << c.text.size() << " / " << c.width;
    }
}

// The library's own layout matches what OpenSSL writes, byte for byte.
TEST(PemLayout, MatchesOpenssl) {
    // 162 bytes make 216 Base64 characters, so wrapping at 64 gives the fixture's 24-character
    // last line.
    EXPECT_EQ(WritePem("PUBLIC KEY", Hex(kOpensslDerHex)), kOpensslPem);
}

TEST(PemLayout, RoundTripEveryLength) {
    // Lengths 1 to 300 cover each Base64 padding case (n mod 3) and bodies of one to seven lines:
    // 48 bytes fill one 64-character line exactly, and 300 bytes make 400 characters.
    for (std::size_t n = 1; n <= 300; ++n) {
        ByteString der(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Since 89 is odd, i * 89 + 5 takes every byte value once in each run of 256 indices,
            // so lengths of 256 and up hold all of them, zero included.
            der[i] = static_cast<std::uint8_t>(i * 89 + 5);
        }
        // The END line for this label is found only through the BEGIN-to-END rewrite of the label.
        const std::string pem = WritePem("RSA PRIVATE KEY", der);
        ASSERT_EQ(Read(pem), der) << n;
        ASSERT_EQ(Read(Replace(pem, "\n", "\r\n")), der) << n;
    }
}

}  // namespace
}  // namespace qarvex
