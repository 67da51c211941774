#include "keygen/key_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/pem.h"
#include "keyimport/der_reader.h"

namespace qarvex {
namespace {

ByteString Bytes(std::initializer_list<std::uint8_t> list) {
    return ByteString(list);
}

// A big-endian number of the given width with its top bit set and varied low bytes.
ByteString Number(std::size_t width, std::uint8_t top = 0xC5, std::uint8_t seed = 1) {
    ByteString number(width, 0);
    for (std::size_t i = 0; i < width; ++i) {
        number[i] = static_cast<std::uint8_t>(i * 131 + seed);
    }
    number[0] = top;
    return number;
}

void AppendLe32(ByteString& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The blob header as the platform writes it, then each number least significant byte first.
ByteString Blob(std::uint8_t type, char magic, std::int32_t bitLength, std::uint32_t exponent,
                const std::vector<ByteString>& numbers) {
    ByteString blob = {type, 0x02, 0x00, 0x00, 0x00, 0xA4,
                       0x00, 0x00, 'R',  'S',  'A',  static_cast<std::uint8_t>(magic)};
    AppendLe32(blob, static_cast<std::uint32_t>(bitLength));
    AppendLe32(blob, exponent);
    for (const auto& number : numbers) {
        blob.insert(blob.end(), number.rbegin(), number.rend());
    }
    return blob;
}

ByteString PublicBlob(std::size_t width, std::uint32_t exponent = 65537) {
    return Blob(6, '1', static_cast<std::int32_t>(width * 8), exponent, {Number(width)});
}

// Numbers in blob order: modulus, prime1, prime2, exponent1, exponent2, coefficient, d.
std::vector<ByteString> PrivateNumbers(std::size_t width) {
    const std::size_t half = (width + 1) / 2;
    return {Number(width, 0xC1, 1), Number(half, 0xE2, 2), Number(half, 0xD3, 3),
            Number(half, 0x44, 4),  Number(half, 0x95, 5), Number(half, 0x26, 6),
            Number(width, 0x77, 7)};
}

ByteString PrivateBlob(std::size_t width, std::vector<ByteString> numbers = {}) {
    if (numbers.empty()) {
        numbers = PrivateNumbers(width);
    }
    return Blob(7, '2', static_cast<std::int32_t>(width * 8), 65537, numbers);
}

// The first count bytes (all of them if there are fewer). Sized first, then copied into: GCC 12
// at -O3 takes the range constructor's vectorised copy here for a write past a 0-to-3-byte
// block (-Wstringop-overflow), which it is not.
ByteString Prefix(ByteView bytes, std::size_t count) {
    ByteString prefix(std::min(count, bytes.size()));
    std::copy_n(bytes.begin(), prefix.size(), prefix.begin());
    return prefix;
}

// The contents of the elements directly inside the outer SEQUENCE of der.
std::vector<ByteString> Elements(ByteView der) {
    ByteString rest;
    ByteString body = ReadDerElement(der, rest);
    std::vector<ByteString> elements;
    while (!body.empty()) {
        elements.push_back(ReadDerElement(body, rest));
        body = rest;
    }
    return elements;
}

TEST(PublicKeyBlobToPem, A2048BitKeyGivesTheX509LayoutOpensslWrites) {
    const ByteString pem = PublicKeyBlobToPem(PublicBlob(256));
    EXPECT_EQ(pem.size(), 451u);
    const ByteString der = ReadPemArmor(pem);
    ASSERT_EQ(der.size(), 294u);
    EXPECT_EQ(Prefix(der, 34),
              Bytes({0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                     0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00,
                     0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00, 0xC5}));
    EXPECT_EQ(ByteString(der.end() - 5, der.end()), Bytes({0x02, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(AsText(pem).substr(0, 27), "-----BEGIN PUBLIC KEY-----\n");
    EXPECT_EQ(AsText(pem).substr(pem.size() - 25), "-----END PUBLIC KEY-----\n");
}

TEST(PublicKeyBlobToPem, SizesAndExponents) {
    EXPECT_EQ(Prefix(ReadPemArmor(PublicKeyBlobToPem(PublicBlob(128))), 3),
              Bytes({0x30, 0x81, 0x9F}));
    EXPECT_EQ(ReadPemArmor(PublicKeyBlobToPem(PublicBlob(128))).size(), 162u);
    EXPECT_EQ(ReadPemArmor(PublicKeyBlobToPem(PublicBlob(64))).size(), 94u);

    const ByteString e3 = ReadPemArmor(PublicKeyBlobToPem(PublicBlob(64, 3)));
    EXPECT_EQ(ByteString(e3.end() - 3, e3.end()), Bytes({0x02, 0x01, 0x03}));
}

TEST(PublicKeyBlobToPem, ModulusWithLeadingZeroBytesIsWrittenAsAMinimalInteger) {
    ByteString modulus = Number(128);
    modulus[0] = 0x00;
    modulus[1] = 0x00;
    modulus[2] = 0x9A;
    const ByteString der = ReadPemArmor(PublicKeyBlobToPem(Blob(6, '1', 1024, 65537, {modulus})));
    const ByteString bits = Elements(der).at(1);  // BIT STRING content
    ASSERT_FALSE(bits.empty());
    const auto key = Elements(ByteView(bits).subspan(1));
    ASSERT_EQ(key.size(), 2u);
    EXPECT_EQ(key[0], ToBytes(ByteView(modulus).subspan(1)));  // 00 9A ...: one sign byte
}

TEST(PublicKeyBlobToPem, RefusesMalformedBlobs) {
    ByteString longer = PublicBlob(128);
    longer.push_back(0);
    ByteString shortBitLength = PublicBlob(128);
    shortBitLength[12] = 0xF8;  // 1016 bits for 128 bytes of modulus
    const struct {
        const char* name;
        ByteString blob;
    } cases[] = {
        {"header only", Prefix(longer, 20)},
        {"private blob type", Blob(7, '1', 1024, 65537, {Number(128)})},
        {"private magic", Blob(6, '2', 1024, 65537, {Number(128)})},
        {"one byte too long", longer},
        {"bit length disagrees with size", shortBitLength},
        {"negative bit length", Blob(6, '1', -1024, 65537, {Number(128)})},
        {"exponent 0", PublicBlob(128, 0)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(PublicKeyBlobToPem(c.blob).empty()) << c.name;
    }
    std::uint32_t exponent = 7;
    ByteString modulus = Bytes({1});
    EXPECT_FALSE(ParsePublicKeyBlob(longer, exponent, modulus));
    EXPECT_EQ(exponent, 0u);
    EXPECT_TRUE(modulus.empty());
}

TEST(ParsePublicKeyBlob, BitLengthNotAMultipleOfEightRoundsTowardZero) {
    const ByteString blob = Blob(6, '1', 1020, 65537, {Number(127)});
    std::uint32_t exponent = 0;
    ByteString modulus;
    ASSERT_TRUE(ParsePublicKeyBlob(blob, exponent, modulus));
    EXPECT_EQ(modulus, Number(127));
    EXPECT_EQ(exponent, 65537u);
}

TEST(PrivateKeyBlobToPem, A2048BitKeyGivesPkcs1WithNineIntegersInOrder) {
    const auto numbers = PrivateNumbers(256);
    const ByteString pem = PrivateKeyBlobToPem(PrivateBlob(256, numbers));
    EXPECT_EQ(AsText(pem).substr(0, 32), "-----BEGIN RSA PRIVATE KEY-----\n");
    EXPECT_EQ(AsText(pem).substr(pem.size() - 30), "-----END RSA PRIVATE KEY-----\n");
    const ByteString der = ReadPemArmor(pem);
    EXPECT_EQ(Prefix(der, 12),
              Bytes({0x30, 0x82, 0x04, der[3], 0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00}));
    EXPECT_GE(der.size(), 1190u);
    EXPECT_LE(der.size(), 1194u);

    const auto integers = Elements(der);
    ASSERT_EQ(integers.size(), 9u);
    const auto minimal = [](const ByteString& n) { return StripLeadingZero(n); };
    EXPECT_EQ(integers[0], Bytes({0x00}));
    EXPECT_EQ(minimal(integers[1]), numbers[0]);  // modulus
    EXPECT_EQ(integers[2], Bytes({0x01, 0x00, 0x01}));
    EXPECT_EQ(minimal(integers[3]), numbers[6]);  // privateExponent
    for (std::size_t i = 1; i <= 5; ++i) {        // prime1 ... coefficient
        EXPECT_EQ(minimal(integers[3 + i]), numbers[i]) << i;
    }
}

// A 1032-bit key's blob as the platform exports it: 129 bytes of modulus and private
// exponent, 65 for each of the five others (20 + 2 x 129 + 5 x 65 = 603 bytes).
TEST(PrivateKeyBlobToPem, AnOddModulusWidthReadsHalfWidthFieldsRoundedUp) {
    const auto numbers = PrivateNumbers(129);
    const ByteString blob = PrivateBlob(129, numbers);
    ASSERT_EQ(blob.size(), 603u);
    RsaKeyParts parts;
    ASSERT_TRUE(ParsePrivateKeyBlob(blob, parts));
    const ByteString* const fields[] = {&parts.modulus,        &parts.prime1,    &parts.prime2,
                                        &parts.exponent1,      &parts.exponent2, &parts.coefficient,
                                        &parts.privateExponent};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        EXPECT_EQ(*fields[i], numbers[i]) << i;
    }
    const auto integers = Elements(ReadPemArmor(PrivateKeyBlobToPem(blob)));
    ASSERT_EQ(integers.size(), 9u);
    EXPECT_EQ(StripLeadingZero(integers[1]), numbers[0]);
    EXPECT_EQ(StripLeadingZero(integers[8]), numbers[5]);  // coefficient, the last field of 65
}

TEST(PrivateKeyBlobToPem, NumbersWithAZeroTopByteAreWrittenMinimal) {
    auto numbers = PrivateNumbers(256);
    numbers[5][0] = 0x00;  // coefficient 00 5A ...
    numbers[5][1] = 0x5A;
    numbers[4][0] = 0x00;  // exponent2 00 9C ...
    numbers[4][1] = 0x9C;
    numbers[6] = ByteString(256, 0);  // privateExponent of value 0 keeps one byte
    const auto integers = Elements(ReadPemArmor(PrivateKeyBlobToPem(PrivateBlob(256, numbers))));
    ASSERT_EQ(integers.size(), 9u);
    EXPECT_EQ(integers[8].size(), 127u);
    EXPECT_EQ(integers[8][0], 0x5A);
    EXPECT_EQ(integers[7].size(), 128u);
    EXPECT_EQ(Prefix(integers[7], 2), Bytes({0x00, 0x9C}));
    EXPECT_EQ(integers[3], Bytes({0x00}));
}

TEST(PrivateKeyBlobToPem, RefusesMalformedBlobs) {
    const ByteString good = PrivateBlob(128);
    ASSERT_EQ(good.size(), 596u);
    ASSERT_FALSE(PrivateKeyBlobToPem(good).empty());
    ByteString longer = good;
    longer.push_back(0);
    const ByteString odd = PrivateBlob(129);
    ASSERT_EQ(odd.size(), 603u);
    ASSERT_FALSE(PrivateKeyBlobToPem(odd).empty());
    ByteString oddWidth = good;  // 1032 bits (L = 129, H = 65) in the 596 bytes of 1024 bits
    oddWidth[12] = 0x08;
    oddWidth[13] = 0x04;
    ByteString publicType = good;
    publicType[0] = 6;
    ByteString publicMagic = good;
    publicMagic[11] = '1';
    ByteString zeroExponent = good;
    std::fill(zeroExponent.begin() + 16, zeroExponent.begin() + 20, 0);
    const struct {
        const char* name;
        ByteString blob;
    } cases[] = {
        {"header only", ByteString(good.begin(), good.begin() + 20)},
        {"public blob type", publicType},
        {"public magic", publicMagic},
        {"one byte short", ByteString(good.begin(), good.end() - 1)},
        {"one byte long", longer},
        {"1032 bits in a 1024-bit layout", oddWidth},
        {"1032-bit layout one byte short", ByteString(odd.begin(), odd.end() - 1)},
        {"exponent 0", zeroExponent},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(PrivateKeyBlobToPem(c.blob).empty()) << c.name;
    }
    RsaKeyParts parts;
    parts.publicExponent = 3;
    parts.modulus = Bytes({1});
    EXPECT_FALSE(ParsePrivateKeyBlob(longer, parts));
    EXPECT_EQ(parts.publicExponent, 0u);
    EXPECT_TRUE(parts.modulus.empty());
}

}  // namespace
}  // namespace qarvex
