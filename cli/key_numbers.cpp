#include "key_numbers.h"

#include <algorithm>
#include <vector>

#include "codec/base64.h"

namespace qarvex::cli {
namespace {

// A non-negative number as 32-bit limbs, least significant first, without high zero limbs.
// Its storage is wiped on release like every byte string holding key material.
using Limbs = std::vector<std::uint32_t, WipingAllocator<std::uint32_t>>;

void Trim(Limbs& a) {
    while (!a.empty() && a.back() == 0) {
        a.pop_back();
    }
}

Limbs FromBytes(ByteView bytes) {
    Limbs a((bytes.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t fromEnd = bytes.size() - 1 - i;
        a[fromEnd / 4] |= std::uint32_t{bytes[i]} << (8 * (fromEnd % 4));
    }
    Trim(a);
    return a;
}

int Compare(const Limbs& a, const Limbs& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// a -= b, for a >= b.
void Subtract(Limbs& a, const Limbs& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint64_t take = (i < b.size() ? b[i] : 0) + borrow;
        borrow = a[i] < take ? 1 : 0;
        a[i] = static_cast<std::uint32_t>((std::uint64_t{1} << 32) * borrow + a[i] - take);
    }
    Trim(a);
}

Limbs Multiply(const Limbs& a, const Limbs& b) {
    Limbs product(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::uint64_t t = std::uint64_t{a[i]} * b[j] + product[i + j] + carry;
            product[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        product[i + b.size()] = static_cast<std::uint32_t>(carry);
    }
    Trim(product);
    return product;
}

// a mod m for m > 0, one bit of a at a time: short and plainly right, and fast enough for the
// few reductions of one key.
Limbs Mod(const Limbs& a, const Limbs& m) {
    Limbs r;
    r.reserve(m.size() + 1);
    for (std::size_t bit = a.size() * 32; bit-- > 0;) {
        std::uint32_t carry = (a[bit / 32] >> (bit % 32)) & 1;
        for (auto& limb : r) {
            const std::uint32_t top = limb >> 31;
            limb = limb << 1 | carry;
            carry = top;
        }
        if (carry != 0) {
            r.push_back(carry);
        }
        if (Compare(r, m) >= 0) {
            Subtract(r, m);
        }
    }
    return r;
}

bool IsOne(const Limbs& a) {
    return a.size() == 1 && a[0] == 1;
}

ByteString ToMinimalBytes(const Limbs& a) {
    ByteString bytes(a.size() * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t fromEnd = bytes.size() - 1 - i;
        bytes[i] = static_cast<std::uint8_t>(a[fromEnd / 4] >> (8 * (fromEnd % 4)));
    }
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b; });
    return ByteString(first, bytes.end());
}

void StripLeadingZeros(ByteString& number) {
    const auto first =
        std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    number.erase(number.begin(), first);
}

}  // namespace

bool DecodeBase64Number(ByteView text, bool url, ByteString& number) {
    ByteString compact;
    compact.reserve(text.size());
    for (const std::uint8_t c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact.push_back(c);
        }
    }
    std::size_t padding = 0;
    while (!url && padding < 2 && padding < compact.size() &&
           compact[compact.size() - 1 - padding] == '=') {
        ++padding;
    }
    compact.resize(compact.size() - padding);
    if (compact.empty() || compact.size() % 4 == 1 ||
        (!url && (compact.size() + padding) % 4 != 0)) {
        return false;
    }
    if (url) {
        // base64url's two letters become Base64's, by masks rather than branches on the text.
        for (auto& c : compact) {
            const std::uint8_t minus = static_cast<std::uint8_t>(-(c == '-'));
            const std::uint8_t underscore = static_cast<std::uint8_t>(-(c == '_'));
            const std::uint8_t plusOrSlash = static_cast<std::uint8_t>(-(c == '+' || c == '/'));
            // '+' and '/' are not base64url: make them fail the alphabet test below.
            c = static_cast<std::uint8_t>((c & ~(minus | underscore | plusOrSlash)) |
                                          (minus & '+') | (underscore & '/') | (plusOrSlash & '*'));
        }
    }
    ByteString values(compact.size());
    MapBase64Chars(compact, values.data());
    std::uint8_t outside = 0;
    for (const std::uint8_t v : values) {
        outside |= v;
    }
    if ((outside & 0x80) != 0) {
        return false;
    }
    while (compact.size() % 4 != 0) {
        compact.push_back('=');
    }
    number = Base64Decode(compact);
    return !number.empty();
}

std::size_t BitLength(ByteView number) {
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b; });
    if (first == number.end()) {
        return 0;
    }
    std::size_t bits = 8 * static_cast<std::size_t>(number.end() - first - 1);
    for (std::uint8_t top = *first; top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

bool ExponentFromBytes(ByteView bytes, std::uint32_t& exponent, std::string& problem) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b; });
    const ByteView value = bytes.subspan(static_cast<std::size_t>(first - bytes.begin()));
    if (value.empty()) {
        problem = "the public exponent is 0";
        return false;
    }
    if (value.size() > 4) {
        problem = "the public exponent is longer than the 32 bits the library takes";
        return false;
    }
    exponent = 0;
    for (const std::uint8_t b : value) {
        exponent = exponent << 8 | b;
    }
    return true;
}

std::string CompleteAndCheckPrivate(RsaKeyParts& parts) {
    for (ByteString* number : {&parts.modulus, &parts.privateExponent, &parts.prime1, &parts.prime2,
                               &parts.exponent1, &parts.exponent2, &parts.coefficient}) {
        StripLeadingZeros(*number);
    }
    if (parts.privateExponent.empty() || parts.prime1.empty() || parts.prime2.empty() ||
        parts.coefficient.empty()) {
        return "the private exponent, a prime or the CRT coefficient is 0";
    }
    // No number of a key is longer than its modulus; bounding them keeps the arithmetic below
    // short whatever a file holds.
    for (const ByteString* number : {&parts.privateExponent, &parts.prime1, &parts.prime2,
                                     &parts.exponent1, &parts.exponent2, &parts.coefficient}) {
        if (number->size() > parts.modulus.size()) {
            return "a private number is longer than the modulus";
        }
    }
    const Limbs one{1};
    const Limbs n = FromBytes(parts.modulus);
    const Limbs d = FromBytes(parts.privateExponent);
    const Limbs p = FromBytes(parts.prime1);
    const Limbs q = FromBytes(parts.prime2);
    if (Compare(p, one) <= 0 || Compare(q, one) <= 0 || Compare(Multiply(p, q), n) != 0) {
        return "the two primes are not the factors of the modulus";
    }
    Limbs pMinus1 = p;
    Subtract(pMinus1, one);
    Limbs qMinus1 = q;
    Subtract(qMinus1, one);
    const Limbs dp = Mod(d, pMinus1);
    const Limbs dq = Mod(d, qMinus1);
    if (parts.exponent1.empty() && parts.exponent2.empty()) {
        parts.exponent1 = ToMinimalBytes(dp);
        parts.exponent2 = ToMinimalBytes(dq);
    }
    if (Compare(FromBytes(parts.exponent1), dp) != 0 ||
        Compare(FromBytes(parts.exponent2), dq) != 0) {
        return "the CRT exponents are not d mod (p - 1) and d mod (q - 1)";
    }
    const Limbs e{parts.publicExponent};
    if (!IsOne(Mod(Multiply(e, dp), pMinus1)) || !IsOne(Mod(Multiply(e, dq), qMinus1))) {
        return "the private exponent does not invert the public exponent";
    }
    if (!IsOne(Mod(Multiply(q, FromBytes(parts.coefficient)), p))) {
        return "the CRT coefficient is not the inverse of q mod p";
    }
    return {};
}

}  // namespace qarvex::cli
