// What both key blob targets check of a blob that parses and of the PEM made from it.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

#include "codec/pem.h"
#include "fuzz_check.h"

namespace qarvex::fuzz {

inline std::uint32_t ReadLe32(ByteView bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The blob rebuilt from its numbers is the blob itself, byte for byte, but for what the parser
// does not read (bytes 1 to 7) and the bits of a bit length below a whole byte.
inline void CheckRebuilt(ByteView blob, ByteView rebuilt) {
    FUZZ_CHECK(rebuilt.size() == blob.size());
    FUZZ_CHECK(rebuilt[0] == blob[0]);
    FUZZ_CHECK(Equal(rebuilt.subspan(8, 4), blob.subspan(8, 4)));
    const auto bitLength = static_cast<std::int32_t>(ReadLe32(blob, 12));
    FUZZ_CHECK(ReadLe32(rebuilt, 12) == static_cast<std::uint32_t>(bitLength / 8 * 8));
    FUZZ_CHECK(Equal(rebuilt.subspan(16), blob.subspan(16)));
}

// The blob as the library itself would build it, so that importing the exported PEM gives it
// back byte for byte.
inline bool CanonicalHeader(ByteView blob) {
    static constexpr std::uint8_t kRest[] = {0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
    return Equal(blob.subspan(1, 7), kRest) && ReadLe32(blob, 12) % 8 == 0;
}

// A PEM text laid out as key export writes it: marker lines, Base64 lines of 64 characters
// (the last 1 to 64), every line ended by one LF, nothing else.
inline void CheckPemLayout(ByteView pem, std::string_view label) {
    const std::string name(label);
    const std::string begin = "-----BEGIN " + name + "-----\n";
    const std::string end = "-----END " + name + "-----\n";
    FUZZ_CHECK(pem.size() > begin.size() + end.size());
    FUZZ_CHECK(Equal(pem.first(begin.size()), AsBytes(begin)));
    FUZZ_CHECK(Equal(pem.last(end.size()), AsBytes(end)));
    const ByteView body = pem.subspan(begin.size(), pem.size() - begin.size() - end.size());
    std::size_t line = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') {
            FUZZ_CHECK(line == 64 || i + 1 == body.size());
            FUZZ_CHECK(line > 0);
            line = 0;
        } else {
            FUZZ_CHECK(body[i] != '\r');
            ++line;
        }
    }
    FUZZ_CHECK(line == 0);
}

inline ByteString Magnitude(const BIGNUM* number) {
    ByteString bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

}  // namespace qarvex::fuzz
