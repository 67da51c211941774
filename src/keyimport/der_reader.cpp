/*
 * Reads DER elements one at a time. DerReader::Next checks the tag and the length form, makes sure
 * the content fits in the input, and hands back a view of the content while moving rest_ past it.
 * ReadDerElement makes one such read and copies out the content and what follows it. The other
 * helpers drop a single leading zero byte or read an INTEGER's content as a 32-bit number.
 */
#include "keyimport/der_reader.h"

#include <cstddef>

namespace qarvex {
namespace {

bool IsAcceptedTag(std::uint8_t tag) noexcept {
    return tag <= 0x06 || tag == 0x30;
}

}  // namespace

ByteView DerReader::Next() noexcept {
    const ByteView input = rest_;
    rest_ = {};
    // rest_ is cleared before any check, so every early return leaves nothing to walk.
    if (input.size() < 2 || !IsAcceptedTag(input[0])) {
        return {};
    }
    std::size_t header = 2;
    std::size_t length = input[1];
    // Only 0x81 and 0x82 are long forms, and any byte from 0x83 up is refused. A byte of 0x80 or
    // below is the length itself, so 0x80 gives 128. For 30 82 01 0A the header is 4 bytes and the
    // length is 266.
    if (input[1] == 0x81) {
        header = 3;
        if (input.size() < header) {
            return {};
        }
        length = input[2];
    } else if (input[1] == 0x82) {
        header = 4;
        if (input.size() < header) {
            return {};
        }
        length = (static_cast<std::size_t>(input[2]) << 8) | input[3];
    } else if (input[1] > 0x82) {
        return {};
    }
    // header <= input.size() here, so the subtraction cannot wrap.
    if (length > input.size() - header) {
        return {};
    }
    rest_ = input.subspan(header + length);
    return input.subspan(header, length);
}

ByteString ReadDerElement(ByteView input, ByteString& rest) {
    DerReader reader(input);
    const ByteView content = reader.Next();
    rest = ToBytes(reader.Rest());
    return ToBytes(content);
}

ByteView StripLeadingZeroView(ByteView bytes) noexcept {
    if (!bytes.empty() && bytes[0] == 0x00) {
        return bytes.subspan(1);
    }
    return bytes;
}

ByteString StripLeadingZero(ByteView bytes) {
    return ToBytes(StripLeadingZeroView(bytes));
}

std::uint32_t DerIntegerToUint32(ByteView content) {
    std::uint32_t value = 0;
    // Only the last four bytes count, so 01 00 00 00 01 reads as 1 and empty content reads as 0.
    const std::size_t take = content.size() < 4 ? content.size() : 4;
    for (const std::uint8_t byte : content.last(take)) {
        value = (value << 8) | byte;
    }
    return value;
}

bool DerIntegerFitsUint32(ByteView content) noexcept {
    std::size_t zeros = 0;
    // Content made only of zero bytes leaves no significant bytes and so fits.
    while (zeros < content.size() && content[zeros] == 0x00) {
        ++zeros;
    }
    return content.size() - zeros <= 4;
}

}  // namespace qarvex
