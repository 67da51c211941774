// The one DER writer and the PEM assembly that every exported key text goes through.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_string.h"

namespace qarvex {

// One complete DER element: the tag's low byte, definite length octets, the content. A content
// whose first byte is 0x80 or more gets a 0x00 in front, so INTEGER contents stay positive.
ByteString WriteDerElement(std::int32_t tag, ByteView content);

// The public exponent as INTEGER content: big-endian without leading zero bytes.
ByteString ExponentToBytes(std::uint32_t exponent);

// The PEM text of der between the two marker lines: Base64 in lines of 64 characters, every
// line (the last included) ended by one LF.
ByteString AssemblePem(ByteView der, std::string_view beginLine, std::string_view endLine);

}  // namespace qarvex
