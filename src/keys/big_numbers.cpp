#include "keys/big_numbers.h"

#include <algorithm>

namespace qarvex::bignum {
namespace {

template <typename Limb>
constexpr unsigned kBits = sizeof(Limb) * 8;

template <typename Limb>
using Wide = typename Wider<Limb>::type;

template <typename Limb>
constexpr Limb Low(Wide<Limb> value) {
    return static_cast<Limb>(value);
}

template <typename Limb>
constexpr Limb High(Wide<Limb> value) {
    return static_cast<Limb>(value >> kBits<Limb>);
}

// All ones when x is not 0: the top bit of x | -x is set exactly then.
template <typename Limb>
constexpr Limb MaskIfNonZero(Limb x) {
    const Limb negated = static_cast<Limb>(Limb{0} - x);
    return static_cast<Limb>(Limb{0} - static_cast<Limb>((x | negated) >> (kBits<Limb> - 1)));
}

template <typename Limb>
constexpr Limb MaskIfZero(Limb x) {
    return static_cast<Limb>(~MaskIfNonZero(x));
}

// 0 or 1 to 0 or all ones.
template <typename Limb>
constexpr Limb MaskOfBit(Limb bit) {
    return static_cast<Limb>(Limb{0} - bit);
}

template <typename Limb>
constexpr Limb LimbAt(const Number<Limb>& a, std::size_t i) {
    return i < a.size() ? a[i] : Limb{0};  // i and the size are lengths, never values
}

// The set bits of x, by adding neighbouring fields: no table (a table indexed by the value
// would load from an address that depends on it, as a library popcount without the
// instruction may do).
template <typename Limb>
std::size_t PopCount(Limb x) {
    constexpr Limb k1 = static_cast<Limb>(0x5555555555555555ULL);
    constexpr Limb k2 = static_cast<Limb>(0x3333333333333333ULL);
    constexpr Limb k4 = static_cast<Limb>(0x0F0F0F0F0F0F0F0FULL);
    constexpr Limb kSum = static_cast<Limb>(0x0101010101010101ULL);
    x = static_cast<Limb>(x - ((x >> 1) & k1));
    x = static_cast<Limb>((x & k2) + ((x >> 2) & k2));
    x = static_cast<Limb>((x + (x >> 4)) & k4);
    return static_cast<std::size_t>(static_cast<Limb>(x * kSum) >> (kBits<Limb> - 8));
}

// The number of zero bits below the lowest set bit; all the bits for the value 0.
template <typename Limb>
std::size_t TrailingZeros(const Number<Limb>& a) {
    std::size_t count = 0;
    Limb allZeroSoFar = static_cast<Limb>(~Limb{0});
    for (const Limb limb : a) {
        const Limb lowest = static_cast<Limb>(limb & static_cast<Limb>(Limb{0} - limb));
        // For limb 0 this counts the ones of all ones: every bit of the limb.
        const std::size_t zeros = PopCount(static_cast<Limb>(lowest - 1));
        count += zeros & static_cast<std::size_t>(MaskOfBit<Limb>(allZeroSoFar & 1));
        allZeroSoFar &= MaskIfZero(limb);
    }
    return count;
}

// All ones when s <= t. Both are bit counts, far below 2^63.
template <typename Limb>
Limb AtMostMask(std::size_t s, std::size_t t) {
    const auto tBelowS = static_cast<Limb>((static_cast<std::uint64_t>(t) - s) >> 63);
    return static_cast<Limb>(tBelowS - 1);
}

// x >>= s in place, for any s up to all of x's bits. One stage per bit of s's range, each
// computing the shifted value and keeping it or not by a mask: the work is the same for
// every s.
template <typename Limb>
void ShiftRight(Number<Limb>& x, std::size_t s) {
    const std::size_t n = x.size();
    const std::size_t bits = kBits<Limb> * n;
    unsigned stage = 0;
    for (std::size_t amount = 1; amount <= bits; amount <<= 1, ++stage) {
        const Limb take = MaskOfBit(static_cast<Limb>((s >> stage) & 1));
        // Ascending: x[i + 1] and x[i + k] are read before they are written.
        for (std::size_t i = 0; i < n; ++i) {
            Limb shifted = 0;
            if (amount < kBits<Limb>) {
                const auto bitsOut = static_cast<unsigned>(amount);
                shifted = static_cast<Limb>((x[i] >> bitsOut) |
                                            (LimbAt(x, i + 1) << (kBits<Limb> - bitsOut)));
            } else {
                shifted = LimbAt(x, i + amount / kBits<Limb>);
            }
            x[i] = static_cast<Limb>((shifted & take) | (x[i] & static_cast<Limb>(~take)));
        }
    }
}

// a^-1 modulo 2^bits for an odd a, by Newton's iteration: a is its own inverse modulo 8, and
// each step doubles the bits that are right.
template <typename Limb>
Limb InverseModuloBase(Limb a) {
    Limb x = a;
    for (int step = 0; step < 6; ++step) {
        x = static_cast<Limb>(x * static_cast<Limb>(Limb{2} - static_cast<Limb>(a * x)));
    }
    return x;
}

// Whether an odd m (not 0) divides y. Each of y.size() steps adds the multiple u * m * B^i
// (B = 2^bits of a limb) that clears limb i of the sum; after them r = (y + U * m) / B^t with
// t = y.size() and U < B^t, so r < y / B^t + m <= m, and r * B^t = y (mod m). B is invertible
// modulo the odd m: m divides y exactly when r is 0 or m. No length has to be trimmed first:
// leading zero limbs in y or m change the work, never the answer.
template <typename Limb>
Limb IsMultipleOfOddMask(const Number<Limb>& y, const Number<Limb>& m) {
    const std::size_t nm = m.size();
    const std::size_t t = y.size();
    Number<Limb> work(t + nm + 1, 0);
    std::copy(y.begin(), y.end(), work.begin());
    // m | 1: an even m here is 0 (the caller's verdict is false then); the work stays defined.
    const auto minusInverse =
        static_cast<Limb>(Limb{0} - InverseModuloBase(static_cast<Limb>(m[0] | 1)));
    Limb topCarry = 0;
    for (std::size_t i = 0; i < t; ++i) {
        const auto u = static_cast<Limb>(work[i] * minusInverse);
        Limb carry = 0;
        for (std::size_t j = 0; j < nm; ++j) {
            const Wide<Limb> sum =
                static_cast<Wide<Limb>>(u) * m[j] + work[i + j] + static_cast<Wide<Limb>>(carry);
            work[i + j] = Low<Limb>(sum);
            carry = High<Limb>(sum);
        }
        const Wide<Limb> sum = static_cast<Wide<Limb>>(work[i + nm]) + carry + topCarry;
        work[i + nm] = Low<Limb>(sum);
        topCarry = High<Limb>(sum);
    }
    work[t + nm] = static_cast<Limb>(work[t + nm] + topCarry);
    Number<Limb> remainder(work.begin() + static_cast<std::ptrdiff_t>(t), work.end());
    return static_cast<Limb>(IsZeroMask(remainder) | EqualMask(remainder, m));
}

}  // namespace

template <typename Limb>
Number<Limb> FromBigEndian(ByteView bytes) {
    const std::size_t size =
        std::max<std::size_t>(1, (bytes.size() + sizeof(Limb) - 1) / sizeof(Limb));
    Number<Limb> number(size, 0);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const std::uint8_t byte = bytes[bytes.size() - 1 - k];
        number[k / sizeof(Limb)] |=
            static_cast<Limb>(static_cast<Limb>(byte) << (8 * (k % sizeof(Limb))));
    }
    return number;
}

template <typename Limb>
ByteString ToBigEndian(const Number<Limb>& number) {
    ByteString bytes(number.size() * sizeof(Limb), 0);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        bytes[bytes.size() - 1 - k] =
            static_cast<std::uint8_t>(number[k / sizeof(Limb)] >> (8 * (k % sizeof(Limb))));
    }
    return bytes;
}

template <typename Limb>
Number<Limb> Multiply(const Number<Limb>& a, const Number<Limb>& b) {
    Number<Limb> product(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        Limb carry = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const Wide<Limb> sum = static_cast<Wide<Limb>>(a[i]) * b[j] + product[i + j] +
                                   static_cast<Wide<Limb>>(carry);
            product[i + j] = Low<Limb>(sum);
            carry = High<Limb>(sum);
        }
        product[i + b.size()] = carry;
    }
    return product;
}

template <typename Limb>
Number<Limb> MultiplyLimb(const Number<Limb>& a, Limb w) {
    return Multiply(a, Number<Limb>{w});
}

template <typename Limb>
Limb SubtractLimb(Number<Limb>& a, Limb w) {
    Limb borrow = w;
    for (Limb& limb : a) {
        const Wide<Limb> difference = static_cast<Wide<Limb>>(limb) - borrow;
        limb = Low<Limb>(difference);
        borrow = static_cast<Limb>(High<Limb>(difference) & 1);
    }
    return MaskOfBit(borrow);
}

template <typename Limb>
Limb LessMask(const Number<Limb>& a, const Number<Limb>& b) {
    Limb borrow = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const Wide<Limb> difference = static_cast<Wide<Limb>>(LimbAt(a, i)) - LimbAt(b, i) - borrow;
        borrow = static_cast<Limb>(High<Limb>(difference) & 1);
    }
    return MaskOfBit(borrow);
}

template <typename Limb>
Limb EqualMask(const Number<Limb>& a, const Number<Limb>& b) {
    Limb difference = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        difference |= static_cast<Limb>(LimbAt(a, i) ^ LimbAt(b, i));
    }
    return MaskIfZero(difference);
}

template <typename Limb>
Limb IsZeroMask(const Number<Limb>& a) {
    Limb bits = 0;
    for (const Limb limb : a) {
        bits |= limb;
    }
    return MaskIfZero(bits);
}

template <typename Limb>
Limb IsOddMask(const Number<Limb>& a) {
    return MaskOfBit(static_cast<Limb>(LimbAt(a, 0) & 1));
}

template <typename Limb>
Limb IsMultipleMask(Number<Limb> y, Number<Limb> m) {
    const std::size_t s = TrailingZeros(m);
    Limb verdict = static_cast<Limb>(~IsZeroMask(m));
    // 2^s must divide y: y has at least s trailing zero bits, or is 0.
    verdict &= static_cast<Limb>(AtMostMask<Limb>(s, TrailingZeros(y)) | IsZeroMask(y));
    ShiftRight(y, s);
    ShiftRight(m, s);
    return static_cast<Limb>(verdict & IsMultipleOfOddMask(y, m));
}

#define QARVEX_BIGNUM_INSTANCES(Limb)                                               \
    template Number<Limb> FromBigEndian<Limb>(ByteView);                            \
    template ByteString ToBigEndian<Limb>(const Number<Limb>&);                     \
    template Number<Limb> Multiply<Limb>(const Number<Limb>&, const Number<Limb>&); \
    template Number<Limb> MultiplyLimb<Limb>(const Number<Limb>&, Limb);            \
    template Limb SubtractLimb<Limb>(Number<Limb>&, Limb);                          \
    template Limb LessMask<Limb>(const Number<Limb>&, const Number<Limb>&);         \
    template Limb EqualMask<Limb>(const Number<Limb>&, const Number<Limb>&);        \
    template Limb IsZeroMask<Limb>(const Number<Limb>&);                            \
    template Limb IsOddMask<Limb>(const Number<Limb>&);                             \
    template Limb IsMultipleMask<Limb>(Number<Limb>, Number<Limb>);

QARVEX_BIGNUM_INSTANCES(std::uint32_t)
#if defined(__SIZEOF_INT128__)
QARVEX_BIGNUM_INSTANCES(std::uint64_t)
#endif

}  // namespace qarvex::bignum
