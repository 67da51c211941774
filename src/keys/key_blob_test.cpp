/*
 * Checks the blob builders byte for byte and by size against offsets worked out from the layout:
 * 20 header bytes, then the fields in order, each least significant byte first. Keys come from
 * PartsOfWidth, whose numbers fill their fields exactly with distinct non-zero bytes. Tests then
 * shorten, lengthen or zero-prefix one number to exercise the padding, the leading-zero stripping
 * and the refusals.
 */
#include "keys/key_blob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/test_bytes.h"

namespace qarvex {
namespace {

// Distinct, non-zero bytes so that a misplaced or misordered field shows.
ByteString Number(std::size_t size, std::uint8_t seed) {
    ByteString out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The | 0x01 makes every byte odd and so non-zero, so no byte is stripped as a leading
        // zero and a number keeps its full size; with seed 0x10 the bytes run 0x11, 0x19, 0x1F.
        out[i] = static_cast<std::uint8_t>(seed + i * 7 + 1) | 0x01;
    }
    return out;
}

// Numbers that fill their fields: the five prime-related ones half the width, rounded up.
RsaKeyParts PartsOfWidth(std::size_t width) {
    // The same rounding as PrivateBlobHalfWidth: 129 gives 65, 256 gives 128.
    const std::size_t half = (width + 1) / 2;
    RsaKeyParts parts;
    parts.publicExponent = 65537;
    parts.modulus = Number(width, 0x10);
    parts.privateExponent = Number(width, 0x20);
    parts.prime1 = Number(half, 0x30);
    parts.prime2 = Number(half, 0x40);
    parts.exponent1 = Number(half, 0x50);
    parts.exponent2 = Number(half, 0x60);
    parts.coefficient = Number(half, 0x70);
    return parts;
}

ByteString Reversed(const ByteString& in) {
    return ByteString(in.rbegin(), in.rend());
}

// Offsets are not checked here; each test asserts the blob size before slicing.
ByteString Slice(const ByteString& blob, std::size_t offset, std::size_t size) {
    return ByteString(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                      blob.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

TEST(BuildPublicKeyBlob, ToyKeyByteForByte) {
    // Modulus 0xC35F: 2 bytes give bit length 16 (0x10), then exponent 3, then the modulus
    // reversed as 5F C3, 22 bytes in all.
    EXPECT_EQ(BuildPublicKeyBlob(3, Bytes({0xC3, 0x5F})),
              Bytes({0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x52, 0x53, 0x41,
                     0x31, 0x10, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5F, 0xC3}));
}

TEST(BuildPublicKeyBlob, BitLengthCountsWholeBytesEvenBelow0x80) {
    ByteString modulus = Number(256, 0x10);
    modulus[0] = 0x7F;  // a 2047-bit modulus
    const ByteString blob = BuildPublicKeyBlob(65537, modulus);
    ASSERT_EQ(blob.size(), 276u);
    // 8 * 256 = 2048 is written 00 08 00 00, and 65537 = 0x10001 is written 01 00 01 00.
    EXPECT_EQ(Slice(blob, 12, 8), Bytes({0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Slice(blob, 20, 256), Reversed(modulus));
}

struct SizeCase {
    std::size_t width;
    std::size_t publicSize;
    std::size_t privateSize;
};

class BlobSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BlobSizes, MatchThePlatformLayout) {
    const SizeCase c = GetParam();
    const RsaKeyParts parts = PartsOfWidth(c.width);
    EXPECT_EQ(BuildPublicKeyBlob(parts.publicExponent, parts.modulus).size(), c.publicSize);
    EXPECT_EQ(BuildPrivateKeyBlob(parts).size(), c.privateSize);
}

// The public size is 20 + L and the private size is 20 + 2L + 5 * half, for example 20 + 256 + 320
// = 596 for L = 128.
INSTANTIATE_TEST_SUITE_P(KeySizes, BlobSizes,
                         ::testing::Values(SizeCase{128, 148, 596}, SizeCase{256, 276, 1172},
                                           SizeCase{512, 532, 2324},
                                           // 1032, 3000 and 4104 bits: half widths 65, 188, 257
                                           SizeCase{129, 149, 603}, SizeCase{375, 395, 1710},
                                           SizeCase{513, 533, 2331}));

TEST(BuildPrivateKeyBlob, FieldsInBlobOrderLeastSignificantFirst) {
    const RsaKeyParts parts = PartsOfWidth(256);
    const ByteString blob = BuildPrivateKeyBlob(parts);
    ASSERT_EQ(blob.size(), 1172u);
    EXPECT_EQ(Slice(blob, 0, 12),
              Bytes({0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x32}));
    EXPECT_EQ(Slice(blob, 12, 8), Bytes({0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Slice(blob, 20, 256), Reversed(parts.modulus));
    // Offsets accumulate from 20: the modulus ends at 276, each 128-byte field adds 128, and the
    // private exponent fills 916 up to 1172.
    EXPECT_EQ(Slice(blob, 276, 128), Reversed(parts.prime1));
    EXPECT_EQ(Slice(blob, 404, 128), Reversed(parts.prime2));
    EXPECT_EQ(Slice(blob, 532, 128), Reversed(parts.exponent1));
    EXPECT_EQ(Slice(blob, 660, 128), Reversed(parts.exponent2));
    EXPECT_EQ(Slice(blob, 788, 128), Reversed(parts.coefficient));
    EXPECT_EQ(Slice(blob, 916, 256), Reversed(parts.privateExponent));
}

// A 1032-bit key: 129 bytes of modulus, so 65-byte prime-related fields, as .NET lays out such
// keys for the CryptoAPI; the bit length stays 8 x 129.
TEST(BuildPrivateKeyBlob, OddModulusWidthHasHalfWidthFieldsRoundedUp) {
    RsaKeyParts parts = PartsOfWidth(129);
    parts.prime2.erase(parts.prime2.begin());  // 64 significant bytes in a 65-byte field
    const ByteString blob = BuildPrivateKeyBlob(parts);
    ASSERT_EQ(blob.size(), 603u);
    // 8 * 129 = 1032 = 0x408, written 08 04 00 00.
    EXPECT_EQ(Slice(blob, 12, 4), Bytes({0x08, 0x04, 0x00, 0x00}));
    EXPECT_EQ(Slice(blob, 20, 129), Reversed(parts.modulus));
    EXPECT_EQ(Slice(blob, 149, 65), Reversed(parts.prime1));
    ByteString prime2Field = Reversed(parts.prime2);
    // The one missing byte becomes a zero at the field's high end, which is the last byte in
    // least-significant-first order.
    prime2Field.push_back(0x00);
    EXPECT_EQ(Slice(blob, 214, 65), prime2Field);
    EXPECT_EQ(Slice(blob, 279, 65), Reversed(parts.exponent1));
    EXPECT_EQ(Slice(blob, 344, 65), Reversed(parts.exponent2));
    EXPECT_EQ(Slice(blob, 409, 65), Reversed(parts.coefficient));
    EXPECT_EQ(Slice(blob, 474, 129), Reversed(parts.privateExponent));
}

TEST(BuildPrivateKeyBlob, ShortNumbersAreZeroFilledAndLaterFieldsStayInPlace) {
    RsaKeyParts parts = PartsOfWidth(256);
    // Dropping the first byte leaves 127 non-zero bytes, so one zero of padding is expected, and
    // the private exponent after it must still start at 916.
    parts.coefficient.erase(parts.coefficient.begin());          // 127 significant bytes
    parts.privateExponent.erase(parts.privateExponent.begin());  // 255
    const ByteString blob = BuildPrivateKeyBlob(parts);
    ASSERT_EQ(blob.size(), 1172u);
    ByteString coefficientField = Reversed(parts.coefficient);
    coefficientField.push_back(0x00);
    EXPECT_EQ(Slice(blob, 788, 128), coefficientField);
    ByteString exponentField = Reversed(parts.privateExponent);
    exponentField.push_back(0x00);
    EXPECT_EQ(Slice(blob, 916, 256), exponentField);
}

TEST(BuildPrivateKeyBlob, ExtraLeadingZeroBytesDoNotCountAgainstTheField) {
    RsaKeyParts parts = PartsOfWidth(256);
    const ByteString plain = BuildPrivateKeyBlob(parts);
    // Significant strips these two zeros, so the blob must match the plain one byte for byte.
    parts.prime1.insert(parts.prime1.begin(), {0x00, 0x00});
    EXPECT_EQ(BuildPrivateKeyBlob(parts), plain);
}

TEST(BuildPrivateKeyBlob, RefusesWhatCannotBeLaidOut) {
    RsaKeyParts oddWidthLongPrime = PartsOfWidth(255);
    // PartsOfWidth(255) gives a half width of 128, so prime1 already fills its field and one more
    // byte overflows it.
    oddWidthLongPrime.prime1.push_back(0x01);  // 129 significant bytes in a 128-byte field
    EXPECT_TRUE(BuildPrivateKeyBlob(oddWidthLongPrime).empty());

    RsaKeyParts longPrime = PartsOfWidth(256);
    longPrime.prime1.push_back(0x01);  // 129 significant bytes in a 128-byte field
    EXPECT_TRUE(BuildPrivateKeyBlob(longPrime).empty());

    RsaKeyParts longExponent = PartsOfWidth(256);
    // 257 significant bytes in a 256-byte field: the check applies to the full-width fields as
    // well.
    longExponent.privateExponent.push_back(0x01);
    EXPECT_TRUE(BuildPrivateKeyBlob(longExponent).empty());
}

}  // namespace
}  // namespace qarvex
