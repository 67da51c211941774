#include "keygen/der_writer.h"

#include "codec/base64.h"
#include "codec/pem.h"
#include "keyimport/der_reader.h"

namespace qarvex {

ByteString WriteDerElement(std::int32_t tag, ByteView content) {
    const bool signByte = !content.empty() && content.front() >= 0x80;
    const std::size_t length = content.size() + (signByte ? 1 : 0);

    ByteString element;
    element.reserve(length + 6);
    element.push_back(static_cast<std::uint8_t>(tag & 0xFF));
    if (length < 0x80) {
        element.push_back(static_cast<std::uint8_t>(length));
    } else {
        // Long form with as few length bytes as the value needs (X.690 8.1.3.5).
        std::uint8_t digits[sizeof(std::size_t)] = {};
        std::size_t count = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8) {
            digits[count++] = static_cast<std::uint8_t>(rest & 0xFF);
        }
        element.push_back(static_cast<std::uint8_t>(0x80 | count));
        while (count > 0) {
            element.push_back(digits[--count]);
        }
    }
    if (signByte) {
        element.push_back(0x00);
    }
    Append(element, content);
    return element;
}

ByteString ExponentToBytes(std::uint32_t exponent) {
    ByteString bytes = {
        static_cast<std::uint8_t>(exponent >> 24), static_cast<std::uint8_t>(exponent >> 16),
        static_cast<std::uint8_t>(exponent >> 8), static_cast<std::uint8_t>(exponent)};
    for (int i = 0; i < 4; ++i) {
        bytes = StripLeadingZero(bytes);
    }
    return bytes;
}

ByteString AssemblePem(ByteView der, std::string_view beginLine, std::string_view endLine) {
    static constexpr std::uint8_t kLineFeed[] = {0x0A};
    const ByteString base64 = Base64Encode(der);
    const ByteString body = WrapLines(base64, 64, kLineFeed);

    ByteString text;
    text.reserve(beginLine.size() + body.size() + endLine.size() + 3);
    Append(text, beginLine);
    text.push_back(0x0A);
    Append(text, body);
    text.push_back(0x0A);
    Append(text, endLine);
    text.push_back(0x0A);
    return text;
}

}  // namespace qarvex
