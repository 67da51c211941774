#include "keygen/key_export.h"

#include <array>
#include <iterator>

#include "codec/byte_order.h"
#include "keygen/der_writer.h"
#include "keys/key_blob.h"

namespace qarvex {
namespace {

constexpr std::uint8_t kPublicBlobType = 6;
constexpr std::uint8_t kPrivateBlobType = 7;
constexpr std::size_t kBlobHeaderSize = 20;
constexpr std::array<std::uint8_t, 13> kRsaEncryptionAlgorithm = {
    0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

std::uint32_t ReadLittleEndian32(ByteView bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool HasMagic(ByteView blob, std::uint8_t last) {
    return blob[8] == 'R' && blob[9] == 'S' && blob[10] == 'A' && blob[11] == last;
}

// The blob's modulus width: bitlen (signed) / 8, rounded toward zero.
std::int64_t ModulusWidth(ByteView blob) {
    const auto bitLength = static_cast<std::int32_t>(ReadLittleEndian32(blob, 12));
    return bitLength / 8;
}

// The number without leading zero bytes, keeping one byte for the value 0: the minimal
// INTEGER content that DER requires.
ByteView Minimal(ByteView number) {
    std::size_t skip = 0;
    while (skip + 1 < number.size() && number[skip] == 0x00) {
        ++skip;
    }
    return number.subspan(skip);
}

void AppendInteger(ByteString& out, ByteView content) {
    Append(out, WriteDerElement(0x02, content));
}

}  // namespace

bool ParsePublicKeyBlob(ByteView blob, std::uint32_t& publicExponent, ByteString& modulus) {
    publicExponent = 0;
    modulus.clear();
    if (blob.size() <= kBlobHeaderSize || blob[0] != kPublicBlobType || !HasMagic(blob, '1')) {
        return false;
    }
    const std::int64_t width = ModulusWidth(blob);
    if (width <= 0 || static_cast<std::uint64_t>(width) + kBlobHeaderSize != blob.size()) {
        return false;
    }
    publicExponent = ReadLittleEndian32(blob, 16);
    modulus = ReverseBytes(blob.subspan(kBlobHeaderSize));
    return true;
}

ByteString BuildPublicKeyPem(std::uint32_t publicExponent, ByteView modulus) {
    if (publicExponent == 0 || modulus.empty()) {
        return {};
    }
    ByteString rsaPublicKey;
    AppendInteger(rsaPublicKey, Minimal(modulus));
    AppendInteger(rsaPublicKey, ExponentToBytes(publicExponent));

    ByteString bitString = {0x00};  // no unused bits
    Append(bitString, WriteDerElement(0x30, rsaPublicKey));

    ByteString info = WriteDerElement(0x30, kRsaEncryptionAlgorithm);
    Append(info, WriteDerElement(0x03, bitString));
    return AssemblePem(WriteDerElement(0x30, info), "-----BEGIN PUBLIC KEY-----",
                       "-----END PUBLIC KEY-----");
}

ByteString PublicKeyBlobToPem(ByteView blob) {
    std::uint32_t publicExponent = 0;
    ByteString modulus;
    if (!ParsePublicKeyBlob(blob, publicExponent, modulus)) {
        return {};
    }
    return BuildPublicKeyPem(publicExponent, modulus);
}

bool ParsePrivateKeyBlob(ByteView blob, RsaKeyParts& parts) {
    parts.Clear();
    if (blob.size() <= kBlobHeaderSize || blob[0] != kPrivateBlobType || !HasMagic(blob, '2')) {
        return false;
    }
    const std::int64_t width = ModulusWidth(blob);
    if (width <= 0 || PrivateBlobSize(static_cast<std::size_t>(width)) != blob.size()) {
        return false;
    }
    const auto L = static_cast<std::size_t>(width);
    const std::size_t H = PrivateBlobHalfWidth(L);
    std::size_t offset = kBlobHeaderSize;
    auto next = [&](std::size_t size) {
        ByteString number = ReverseBytes(blob.subspan(offset, size));
        offset += size;
        return number;
    };
    parts.publicExponent = ReadLittleEndian32(blob, 16);
    parts.modulus = next(L);
    parts.prime1 = next(H);
    parts.prime2 = next(H);
    parts.exponent1 = next(H);
    parts.exponent2 = next(H);
    parts.coefficient = next(H);
    parts.privateExponent = next(L);
    return true;
}

ByteString BuildPrivateKeyPem(const RsaKeyParts& parts) {
    const ByteView numbers[] = {parts.modulus,    parts.privateExponent, parts.prime1,
                                parts.prime2,     parts.exponent1,       parts.exponent2,
                                parts.coefficient};
    if (parts.publicExponent == 0) {
        return {};
    }
    for (const ByteView number : numbers) {
        if (number.empty()) {
            return {};
        }
    }
    static constexpr std::uint8_t kVersion[] = {0x00};
    ByteString rsaPrivateKey;
    AppendInteger(rsaPrivateKey, kVersion);
    AppendInteger(rsaPrivateKey, Minimal(parts.modulus));
    AppendInteger(rsaPrivateKey, ExponentToBytes(parts.publicExponent));
    for (std::size_t i = 1; i < std::size(numbers); ++i) {
        AppendInteger(rsaPrivateKey, Minimal(numbers[i]));
    }
    return AssemblePem(WriteDerElement(0x30, rsaPrivateKey), "-----BEGIN RSA PRIVATE KEY-----",
                       "-----END RSA PRIVATE KEY-----");
}

ByteString PrivateKeyBlobToPem(ByteView blob) {
    RsaKeyParts parts;
    if (!ParsePrivateKeyBlob(blob, parts)) {
        return {};
    }
    return BuildPrivateKeyPem(parts);
}

}  // namespace qarvex
