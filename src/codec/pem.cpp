/*
 * Pulls the DER out of a key text and lays Base64 out in lines. ReadPemArmor cuts the text at its
 * first zero byte. It then either decodes the whole text as bare Base64, or takes the label from
 * the first two hyphen runs, rebuilds the BEGIN and END lines from it and decodes what lies
 * between them. DecodeLines drops CR and LF before handing the text to Base64Decode.
 */
#include "codec/pem.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "codec/base64.h"

namespace qarvex {
namespace {

constexpr std::string_view kHyphens = "-----";
constexpr std::uint8_t kDerSequence = 0x30;

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Offset of the first occurrence of needle in haystack that begins at or after from.
std::size_t Find(ByteView haystack, ByteView needle, std::size_t from) {
    if (from > haystack.size()) {
        return kNotFound;
    }
    const std::size_t hit = AsText(haystack).find(AsText(needle), from);
    return hit == std::string_view::npos ? kNotFound : hit;
}

// The bytes strictly between the first start marker and the first end marker behind it.
ByteView ViewBetween(ByteView text, ByteView start, ByteView end) {
    const std::size_t startAt = Find(text, start, 0);
    if (startAt == kNotFound) {
        return {};
    }
    // The end search starts behind the whole start marker, so equal markers never match at one
    // position: "-----x-----" gives "x".
    const std::size_t bodyStart = startAt + start.size();
    const std::size_t bodyEnd = Find(text, end, bodyStart);
    if (bodyEnd == kNotFound) {
        return {};
    }
    return text.subspan(bodyStart, bodyEnd - bodyStart);
}

// Offset of the next byte at or after from, or the end of text.
std::size_t Next(ByteView text, std::uint8_t byte, std::size_t from) {
    // from must not exceed text.size(); callers skip empty views, so memchr is never handed their
    // data.
    const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
    return hit == nullptr
               ? text.size()
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - text.data());
}

ByteString ReplaceAll(ByteView text, std::string_view from, std::string_view to) {
    ByteString out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit = Find(text, AsBytes(from), at); hit != kNotFound;
         hit = Find(text, AsBytes(from), at)) {
        Append(out, text.subspan(at, hit - at));
        Append(out, to);
        // Each hit skips the whole needle, so from must be non-empty for the loop to move on.
        at = hit + from.size();
    }
    Append(out, text.subspan(at));
    return out;
}

// Decodes Base64 laid out in lines. Both CR and LF go, so CR LF text reads like LF text.
ByteString DecodeLines(ByteView text) {
    if (text.empty()) {
        return Base64Decode(text);
    }
    ByteString joined(text.size());
    std::size_t length = 0;
    std::size_t nextLf = Next(text, '\n', 0);
    std::size_t nextCr = Next(text, '\r', 0);
    std::size_t at = 0;
    while (at < text.size()) {
        // A cached position is searched again only once at has passed it, so each byte kind is
        // scanned about once. For "ab\r\ncd" the stops fall at 2, 3 and 6, and the text joins to
        // "abcd".
        if (nextLf < at) {
            nextLf = Next(text, '\n', at);
        }
        if (nextCr < at) {
            nextCr = Next(text, '\r', at);
        }
        const std::size_t stop = std::min(nextLf, nextCr);
        std::memcpy(joined.data() + length, text.data() + at, stop - at);
        length += stop - at;
        // Steps over the stop byte; at the last stop, text.size(), this ends the loop.
        at = stop + 1;
    }
    joined.resize(length);
    return Base64Decode(joined);
}

}  // namespace

ByteString TextBetween(ByteView text, ByteView start, ByteView end) {
    return ToBytes(ViewBetween(text, start, end));
}

ByteString ReadPemArmor(ByteView keyText) {
    // Everything from the first zero byte on is ignored, so a text that starts with one reads as
    // empty.
    const ByteView text = keyText.first(keyText.empty() ? 0 : Next(keyText, 0, 0));

    if (Find(text, AsBytes(kHyphens), 0) == kNotFound) {
        ByteString der = DecodeLines(text);
        // Bare Base64 counts only if it decodes to a DER SEQUENCE, whose tag is 0x30.
        if (der.empty() || der.front() != kDerSequence) {
            return {};
        }
        return der;
    }

    // The label is what lies between the first two hyphen runs, such as "BEGIN PUBLIC KEY". The
    // END line is the BEGIN line with BEGIN replaced by END, so a mismatched or lower-case END
    // line is never found.
    const ByteView label = ViewBetween(text, AsBytes(kHyphens), AsBytes(kHyphens));
    ByteString beginMarker = ToBytes(kHyphens);
    Append(beginMarker, label);
    Append(beginMarker, kHyphens);
    const ByteString endMarker = ReplaceAll(beginMarker, "BEGIN", "END");
    return DecodeLines(ViewBetween(text, beginMarker, endMarker));
}

ByteString WrapLines(ByteView text, std::int32_t width, ByteView terminator) {
    if (width <= 0 || text.empty()) {
        return {};
    }
    const auto lineWidth = static_cast<std::size_t>(width);
    const std::size_t lines = (text.size() + lineWidth - 1) / lineWidth;
    ByteString out;
    // Terminators go only between lines: 100 characters at width 64 make 2 lines, which reserves
    // 101 bytes with a one-byte terminator.
    out.reserve(text.size() + (lines - 1) * terminator.size());
    for (std::size_t at = 0; at < text.size(); at += lineWidth) {
        if (at != 0) {
            Append(out, terminator);
        }
        Append(out, text.subspan(at, std::min(lineWidth, text.size() - at)));
    }
    return out;
}

}  // namespace qarvex
