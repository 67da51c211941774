#include "codec/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qarvex {
namespace {

constexpr std::uint8_t kSpace = 0x20;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

// All ones when lo <= c <= hi, else zero. Plain arithmetic on the character: no branch and no
// memory access depends on it, so decoding key text leaks nothing through timing or caches.
constexpr std::uint32_t InRangeMask(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
    const auto below = static_cast<std::int32_t>(lo - 1 - c);  // negative iff c >= lo
    const auto above = static_cast<std::int32_t>(c - hi - 1);  // negative iff c <= hi
    return static_cast<std::uint32_t>((below & above) >> 31);
}

struct SextetValue {
    std::uint32_t value;       // 0 to 63, meaningful only when inAlphabet is all ones
    std::uint32_t inAlphabet;  // all ones or zero
};

constexpr SextetValue DecodeChar(std::uint8_t ch) {
    const std::uint32_t c = ch;
    const std::uint32_t upper = InRangeMask(c, 'A', 'Z');
    const std::uint32_t lower = InRangeMask(c, 'a', 'z');
    const std::uint32_t digit = InRangeMask(c, '0', '9');
    const std::uint32_t plus = InRangeMask(c, '+', '+');
    const std::uint32_t slash = InRangeMask(c, '/', '/');
    const std::uint32_t value = (upper & (c - 'A')) | (lower & (c - 'a' + 26)) |
                                (digit & (c - '0' + 52)) | (plus & 62U) | (slash & 63U);
    return {value & 63U, upper | lower | digit | plus | slash};
}

// The alphabet character of a 6-bit value, by the same branch-free arithmetic: the offset from
// the value to its character changes at 26, 52, 62 and 63.
constexpr std::uint8_t EncodeSextet(std::uint32_t v) {
    const auto sv = static_cast<std::int32_t>(v);
    std::int32_t offset = 'A';
    offset += ((25 - sv) >> 31) & ('a' - 26 - 'A');
    offset -= ((51 - sv) >> 31) & (('a' - 26) - ('0' - 52));
    offset -= ((61 - sv) >> 31) & (('0' - 52) - ('+' - 62));
    offset += ((62 - sv) >> 31) & (('/' - 63) - ('+' - 62));
    return static_cast<std::uint8_t>(sv + offset);
}

constexpr bool AlphabetRoundTrips() {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t v = 0; v < 64; ++v) {
        if (EncodeSextet(v) != static_cast<std::uint8_t>(kAlphabet[v])) {
            return false;
        }
        const SextetValue d = DecodeChar(static_cast<std::uint8_t>(kAlphabet[v]));
        if (d.inAlphabet == 0 || d.value != v) {
            return false;
        }
    }
    std::uint32_t members = 0;
    for (std::uint32_t c = 0; c < 256; ++c) {
        members += DecodeChar(static_cast<std::uint8_t>(c)).inAlphabet & 1U;
    }
    return members == 64;
}
static_assert(AlphabetRoundTrips(), "the character arithmetic must match the standard alphabet");

// The sextet of every character of text, or kOutside for one outside the alphabet. Sixteen
// characters at a time with the same arithmetic as DecodeChar, on vectors where the compiler
// has them; the comparisons yield lane masks, never branches.
constexpr std::uint8_t kOutside = 0x80;

#if defined(__GNUC__) || defined(__clang__)
using Lanes = std::uint8_t __attribute__((vector_size(16)));

Lanes InRangeLanes(Lanes c, std::uint8_t lo, std::uint8_t hi) {
    const Lanes offset = c - lo;
    return reinterpret_cast<Lanes>(offset <= static_cast<std::uint8_t>(hi - lo));
}

Lanes DecodeLanes(Lanes c) {
    const Lanes upper = InRangeLanes(c, 'A', 'Z');
    const Lanes lower = InRangeLanes(c, 'a', 'z');
    const Lanes digit = InRangeLanes(c, '0', '9');
    const Lanes plus = InRangeLanes(c, '+', '+');
    const Lanes slash = InRangeLanes(c, '/', '/');
    const Lanes inAlphabet = upper | lower | digit | plus | slash;
    const Lanes value = (upper & (c - 'A')) | (lower & (c - ('a' - 26))) |
                        (digit & (c + (52 - '0'))) | (plus & 62) | (slash & 63);
    return (value & inAlphabet) | (~inAlphabet & kOutside);
}

void DecodeChars(ByteView text, std::uint8_t* out) {
    std::size_t i = 0;
    for (; text.size() - i >= sizeof(Lanes); i += sizeof(Lanes)) {
        Lanes c;
        std::memcpy(&c, text.data() + i, sizeof c);
        const Lanes result = DecodeLanes(c);
        std::memcpy(out + i, &result, sizeof result);
    }
    // The last characters as one more set of lanes, padded with zero bytes whose results are
    // dropped; the copies are wiped, as the text may be key material.
    if (const std::size_t rest = text.size() - i; rest != 0) {
        Lanes c{};
        std::memcpy(&c, text.data() + i, rest);
        Lanes result = DecodeLanes(c);
        std::memcpy(out + i, &result, rest);
        SecureWipe(&c, sizeof c);
        SecureWipe(&result, sizeof result);
    }
}
// Replaces every sextet value in chars with its alphabet character: EncodeSextet on sixteen
// values at a time, its sign tests turned into lane comparisons.
void EncodeSextets(std::uint8_t* chars, std::size_t count) {
    std::size_t i = 0;
    for (; count - i >= sizeof(Lanes); i += sizeof(Lanes)) {
        Lanes v;
        std::memcpy(&v, chars + i, sizeof v);
        const Lanes from26 = reinterpret_cast<Lanes>(v > 25);
        const Lanes from52 = reinterpret_cast<Lanes>(v > 51);
        const Lanes from62 = reinterpret_cast<Lanes>(v > 61);
        const Lanes from63 = reinterpret_cast<Lanes>(v > 62);
        // Unsigned lanes wrap, so the signed offsets of EncodeSextet work modulo 256.
        const Lanes result = v + static_cast<std::uint8_t>('A') +
                             (from26 & static_cast<std::uint8_t>('a' - 26 - 'A')) -
                             (from52 & static_cast<std::uint8_t>(('a' - 26) - ('0' - 52))) -
                             (from62 & static_cast<std::uint8_t>(('0' - 52) - ('+' - 62))) +
                             (from63 & static_cast<std::uint8_t>(('/' - 63) - ('+' - 62)));
        std::memcpy(chars + i, &result, sizeof result);
    }
    for (; i < count; ++i) {
        chars[i] = EncodeSextet(chars[i]);
    }
}
#else
void EncodeSextets(std::uint8_t* chars, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        chars[i] = EncodeSextet(chars[i]);
    }
}

void DecodeChars(ByteView text, std::uint8_t* out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const SextetValue d = DecodeChar(text[i]);
        out[i] = static_cast<std::uint8_t>((d.value & d.inAlphabet) | (~d.inAlphabet & kOutside));
    }
}
#endif

}  // namespace

void MapBase64Chars(ByteView text, std::uint8_t* out) {
    DecodeChars(text, out);
}

ByteString Base64Decode(ByteView text) {
    // Every group of four positions consumes at least one character, so this bounds the output.
    ByteString out((text.size() + 3) / 4 * 3);
    std::size_t o = 0;  // bytes written so far

    std::array<std::uint32_t, 4> sextets{};
    std::size_t position = 0;   // positions of the current group consumed so far
    std::size_t stoppedAt = 0;  // 1-based position of the character that ended the group, or 0
    // The output length if the text ended here. A group that stopped at position k >= 2 keeps
    // only the k - 2 bytes its values fully determine, should it be the last one with data. One
    // stopped at its first position carries no data: at the end of the text it adds nothing and
    // leaves the group before it the last (so "QQ==" and "QQ==\n" both give 41); inside the text
    // it still counts three bytes, as every inner group does.
    std::size_t keep = 0;

    const auto put = [&](std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) {
        out[o] = static_cast<std::uint8_t>((s0 << 2) | (s1 >> 4));
        out[o + 1] = static_cast<std::uint8_t>((s1 << 4) | (s2 >> 2));
        out[o + 2] = static_cast<std::uint8_t>((s2 << 6) | s3);
        o += 3;
    };
    const auto emitGroup = [&] {
        put(sextets[0], sextets[1], sextets[2], sextets[3]);
        if (stoppedAt == 0) {
            keep = o;
        } else if (stoppedAt >= 2) {
            keep = o - (5 - stoppedAt);
        }
        sextets = {};
        position = 0;
        stoppedAt = 0;
    };

    const std::size_t n = text.size();
    // The sextets of a short text (a block or a signature) stay on the stack; either store is
    // wiped when it goes, as the values are the decoded bytes in another form.
    constexpr std::size_t kStackSextets = 1024;
    struct StackSextets {
        std::array<std::uint8_t, kStackSextets> values;
        std::size_t used = 0;
        StackSextets() noexcept {}  // values: only the first `used` are written and read
        StackSextets(const StackSextets&) = delete;
        StackSextets& operator=(const StackSextets&) = delete;
        ~StackSextets() { SecureWipe(values.data(), used); }
    } onStack;
    ByteString onHeap;
    std::span<std::uint8_t> sextet;
    if (n <= kStackSextets) {
        onStack.used = n;
        sextet = std::span<std::uint8_t>(onStack.values).first(n);
    } else {
        onHeap.resize(n);
        sextet = onHeap;
    }
    DecodeChars(text, sextet.data());
    // Whole groups, as many as follow one another, on local views and counters: stores of
    // bytes may alias anything, so values kept in the lambdas' shared state would be reloaded
    // after every byte written.
    const auto wholeGroups = [&](std::size_t from) {
        const std::span<const std::uint8_t> in(sextet);
        const std::span<std::uint8_t> to(out);
        std::size_t at = from;
        std::size_t written = o;
        while (n - at >= 4 && ((in[at] | in[at + 1] | in[at + 2] | in[at + 3]) & kOutside) == 0) {
            const std::uint32_t s0 = in[at];
            const std::uint32_t s1 = in[at + 1];
            const std::uint32_t s2 = in[at + 2];
            const std::uint32_t s3 = in[at + 3];
            to[written] = static_cast<std::uint8_t>((s0 << 2) | (s1 >> 4));
            to[written + 1] = static_cast<std::uint8_t>((s1 << 4) | (s2 >> 2));
            to[written + 2] = static_cast<std::uint8_t>((s2 << 6) | s3);
            written += 3;
            at += 4;
        }
        if (written != o) {
            o = written;
            keep = o;
        }
        return at;
    };
    std::size_t i = 0;
    while (i < n) {
        // Four alphabet characters at the start of a group make a whole group at once; this is
        // what the steps below do with them, one at a time.
        if (position == 0) {
            const std::size_t after = wholeGroups(i);
            if (after != i) {
                i = after;
                continue;
            }
        }
        const std::uint8_t value = sextet[i];
        const std::uint8_t ch = text[i++];
        if ((value & kOutside) != 0) {
            // Spaces go first, then CR LF pairs, so a CR and an LF with only spaces between
            // them are one pair.
            if (ch == kSpace) {
                continue;
            }
            if (ch == kCr) {
                std::size_t next = i;
                while (next < n && text[next] == kSpace) {
                    ++next;
                }
                if (next < n && text[next] == kLf) {
                    i = next + 1;
                    continue;
                }
                i = next;
            }
            if (stoppedAt == 0) {
                stoppedAt = position + 1;
            }
        } else if (stoppedAt == 0) {
            sextets[position] = value;
        }
        if (++position == 4) {
            emitGroup();
        }
    }

    // A short last group ends as if the text went on with a character outside the alphabet.
    if (position != 0) {
        if (stoppedAt == 0) {
            stoppedAt = position + 1;
        }
        emitGroup();
    }
    out.resize(keep);
    return out;
}

ByteString Base64Encode(ByteView bytes) {
    // One byte of room beyond the text: the exports hand it out with a terminating zero, which
    // then needs no second copy.
    ByteString out;
    out.reserve((bytes.size() + 2) / 3 * 4 + 1);
    out.resize((bytes.size() + 2) / 3 * 4);
    // First the sextet values, then all of them turned into characters at once.
    // The whole groups on a local view and counter: a byte stored through the vector could
    // alias its own bookkeeping, which would then be reloaded after every byte.
    const std::span<std::uint8_t> to(out);
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t word =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        to[o] = static_cast<std::uint8_t>((word >> 18) & 63U);
        to[o + 1] = static_cast<std::uint8_t>((word >> 12) & 63U);
        to[o + 2] = static_cast<std::uint8_t>((word >> 6) & 63U);
        to[o + 3] = static_cast<std::uint8_t>(word & 63U);
        o += 4;
    }
    const auto put = [&](std::uint32_t v) { out[o++] = static_cast<std::uint8_t>(v & 63U); };
    const std::size_t rest = bytes.size() - i;
    std::size_t padding = 0;
    if (rest != 0) {
        std::uint32_t word = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            word |= std::uint32_t{bytes[i + 1]} << 8;
        }
        put(word >> 18);
        put(word >> 12);
        if (rest == 2) {
            put(word >> 6);
        }
        padding = 3 - rest;
    }
    EncodeSextets(out.data(), o);
    for (; padding != 0; --padding) {
        out[o++] = '=';
    }
    return out;
}

}  // namespace qarvex
