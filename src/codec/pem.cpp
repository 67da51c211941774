#include "codec/pem.h"

#include <algorithm>
#include <cstddef>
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
    const ByteView rest = haystack.subspan(from);
    const auto hit = std::search(rest.begin(), rest.end(), needle.begin(), needle.end());
    if (hit == rest.end() && !needle.empty()) {
        return kNotFound;
    }
    return from + static_cast<std::size_t>(hit - rest.begin());
}

ByteString ReplaceAll(ByteView text, std::string_view from, std::string_view to) {
    ByteString out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t hit = Find(text, AsBytes(from), at); hit != kNotFound;
         hit = Find(text, AsBytes(from), at)) {
        Append(out, text.subspan(at, hit - at));
        Append(out, to);
        at = hit + from.size();
    }
    Append(out, text.subspan(at));
    return out;
}

// Decodes Base64 laid out in lines. Both CR and LF go, so CR LF text reads like LF text.
ByteString DecodeLines(ByteView text) {
    ByteString joined;
    joined.reserve(text.size());
    for (const std::uint8_t ch : text) {
        if (ch != '\n' && ch != '\r') {
            joined.push_back(ch);
        }
    }
    return Base64Decode(joined);
}

}  // namespace

ByteString TextBetween(ByteView text, ByteView start, ByteView end) {
    const std::size_t startAt = Find(text, start, 0);
    if (startAt == kNotFound) {
        return {};
    }
    const std::size_t bodyStart = startAt + start.size();
    const std::size_t bodyEnd = Find(text, end, bodyStart);
    if (bodyEnd == kNotFound) {
        return {};
    }
    return ToBytes(text.subspan(bodyStart, bodyEnd - bodyStart));
}

ByteString ReadPemArmor(ByteView keyText) {
    const auto zero = std::find(keyText.begin(), keyText.end(), std::uint8_t{0});
    const ByteView text = keyText.first(static_cast<std::size_t>(zero - keyText.begin()));

    if (Find(text, AsBytes(kHyphens), 0) == kNotFound) {
        ByteString der = DecodeLines(text);
        if (der.empty() || der.front() != kDerSequence) {
            return {};
        }
        return der;
    }

    const ByteString label = TextBetween(text, AsBytes(kHyphens), AsBytes(kHyphens));
    ByteString beginMarker = ToBytes(kHyphens);
    Append(beginMarker, label);
    Append(beginMarker, kHyphens);
    const ByteString endMarker = ReplaceAll(beginMarker, "BEGIN", "END");
    const ByteString body = TextBetween(text, beginMarker, endMarker);
    return DecodeLines(body);
}

ByteString WrapLines(ByteView text, std::int32_t width, ByteView terminator) {
    if (width <= 0 || text.empty()) {
        return {};
    }
    const auto lineWidth = static_cast<std::size_t>(width);
    const std::size_t lines = (text.size() + lineWidth - 1) / lineWidth;
    ByteString out;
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
