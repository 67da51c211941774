/*
 * Lays an RSA key's big-endian numbers out as the platform's key blobs: a 20-byte header (a
 * 12-byte template, the bit length and the public exponent), then each number reversed to least
 * significant byte first. BuildPublicKeyBlob copies the modulus whole. BuildPrivateKeyBlob strips
 * leading zeros from each of seven numbers, pads each with zeros at its high end to a fixed field
 * width, and returns an empty string when any number does not fit.
 */
#include "keys/key_blob.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qarvex {
namespace {

constexpr std::array<std::uint8_t, 12> kPublicTemplate = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4,
                                                          0x00, 0x00, 0x52, 0x53, 0x41, 0x31};
constexpr std::array<std::uint8_t, 12> kPrivateTemplate = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4,
                                                           0x00, 0x00, 0x52, 0x53, 0x41, 0x32};
// The template's 12 bytes plus the two 32-bit fields AppendHeader writes after it.
constexpr std::size_t kHeaderSize = 20;

// Writes four bytes, least significant first: 65537 = 0x00010001 becomes 01 00 01 00.
void AppendUint32(ByteString& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The header every blob starts with: template, bit length 8L, public exponent.
void AppendHeader(ByteString& out, const std::array<std::uint8_t, 12>& blobTemplate,
                  std::size_t modulusWidth, std::uint32_t publicExponent) {
    out.insert(out.end(), blobTemplate.begin(), blobTemplate.end());
    // The bit length counts whole bytes of the modulus, not its significant bits: a 256-byte
    // modulus gives 2048 even when its top byte is 0x7F.
    AppendUint32(out, static_cast<std::uint32_t>(8 * modulusWidth));
    AppendUint32(out, publicExponent);
}

// The number without its leading zero bytes: what has to fit into a field.
ByteView Significant(ByteView number) {
    // find_if returns end on an empty or all-zero number, so the result is then empty and fits any
    // field.
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b; });
    return number.subspan(static_cast<std::size_t>(first - number.begin()));
}

}  // namespace

ByteString BuildPublicKeyBlob(std::uint32_t publicExponent, ByteView modulus) {
    ByteString blob;
    blob.reserve(kHeaderSize + modulus.size());
    AppendHeader(blob, kPublicTemplate, modulus.size(), publicExponent);
    // The modulus is taken as given, leading zero bytes included, and its byte count alone sets
    // the bit length.
    blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
    return blob;
}

ByteString BuildPrivateKeyBlob(const RsaKeyParts& parts) {
    const std::size_t width = parts.modulus.size();
    // The bit length field is 32 bits.
    if (width == 0 || width > 0x1FFFFFFF) {
        return {};
    }
    const std::size_t half = PrivateBlobHalfWidth(width);
    const struct {
        const ByteString& number;
        std::size_t fieldWidth;
    } fields[] = {{parts.modulus, width},        {parts.prime1, half},    {parts.prime2, half},
                  {parts.exponent1, half},       {parts.exponent2, half}, {parts.coefficient, half},
                  {parts.privateExponent, width}};

    ByteString blob;
    blob.reserve(PrivateBlobSize(width));
    AppendHeader(blob, kPrivateTemplate, width, parts.publicExponent);
    // Fields are written in this array's order; an early return drops the partly built blob.
    for (const auto& field : fields) {
        const ByteView number = Significant(field.number);
        if (number.size() > field.fieldWidth) {
            return {};
        }
        blob.insert(blob.end(), number.rbegin(), number.rend());
        // Padding goes after the reversed bytes, at the high end, so every field keeps its fixed
        // offset: 127 bytes in a 128-byte field get one zero.
        blob.insert(blob.end(), field.fieldWidth - number.size(), 0x00);
    }
    return blob;
}

}  // namespace qarvex
