#include "keys/big_numbers.h"

#include <algorithm>
#include <span>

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

// x >>= s in place, for any s up to all of x's bits, in the same steps for every s: whole limbs
// first, one pass per bit of s's limb count (each computes the shifted value and keeps it or not
// by a mask), then the bits below a limb in one pass (a shift by a count held in a register
// takes the same time whatever the count).
template <typename Limb>
void ShiftRight(Number<Limb>& x, std::size_t s) {
    const std::size_t n = x.size();
    const std::size_t limbs = s / kBits<Limb>;
    unsigned stage = 0;
    for (std::size_t k = 1; k <= n; k <<= 1, ++stage) {
        const Limb take = MaskOfBit(static_cast<Limb>((limbs >> stage) & 1));
        // Ascending: x[i + k] is read before it is written.
        for (std::size_t i = 0; i < n; ++i) {
            const Limb shifted = LimbAt(x, i + k);
            x[i] = static_cast<Limb>((shifted & take) | (x[i] & static_cast<Limb>(~take)));
        }
    }
    const auto bits = static_cast<unsigned>(s % kBits<Limb>);
    for (std::size_t i = 0; i < n; ++i) {
        // next << (bits of a limb - bits), without the undefined shift by all of them at 0.
        const auto next = static_cast<Limb>(LimbAt(x, i + 1) << 1);
        x[i] = static_cast<Limb>((x[i] >> bits) | (next << (kBits<Limb> - 1 - bits)));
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

// All ones when the limbs of a, zero-extended to b's length or beyond, equal b's.
template <typename Limb>
Limb SameValueMask(std::span<const Limb> a, std::span<const Limb> b) {
    Limb difference = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const Limb left = i < a.size() ? a[i] : Limb{0};
        const Limb right = i < b.size() ? b[i] : Limb{0};
        difference |= static_cast<Limb>(left ^ right);
    }
    return MaskIfZero(difference);
}

// Whether the odd part of the divisor (not 0) divides y. Each of y.size() steps adds the
// multiple u * m * B^i (B = 2^bits of a limb) that clears limb i of the sum; after them
// r = (y + U * m) / B^t with t = y.size() and U < B^t, so r < y / B^t + m <= m, and
// r * B^t = y (mod m). B is invertible modulo the odd m: m divides y exactly when r is 0 or m.
// No length has to be trimmed first: leading zero limbs in y or m change the work, never the
// answer.
template <typename Limb>
Limb OddPartDividesMask(const Divisor<Limb>& divisor, const Number<Limb>& y) {
    const Number<Limb>& m = divisor.odd;
    const std::size_t nm = m.size();
    const std::size_t t = y.size();
    Number<Limb> work(t + nm + 1, 0);
    std::copy(y.begin(), y.end(), work.begin());
    Limb topCarry = 0;
    for (std::size_t i = 0; i < t; ++i) {
        const auto u = static_cast<Limb>(work[i] * divisor.minusInverse);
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
    const std::span<const Limb> remainder = std::span<const Limb>(work).subspan(t);
    return static_cast<Limb>(SameValueMask<Limb>(remainder, {}) |
                             SameValueMask<Limb>(remainder, m));
}

}  // namespace

template <typename Limb>
Number<Limb> FromBigEndian(ByteView bytes) {
    const std::size_t size =
        std::max<std::size_t>(1, (bytes.size() + sizeof(Limb) - 1) / sizeof(Limb));
    Number<Limb> number(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        // Limb i holds the sizeof(Limb) bytes that end i limbs before the last byte.
        const std::size_t end = bytes.size() - std::min(bytes.size(), i * sizeof(Limb));
        const std::size_t begin = end - std::min(end, sizeof(Limb));
        Limb value = 0;
        for (std::size_t k = begin; k < end; ++k) {
            value = static_cast<Limb>(static_cast<Limb>(value << 8) | bytes[k]);
        }
        number[i] = value;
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
    return SameValueMask<Limb>(a, b);
}

template <typename Limb>
Limb IsZeroMask(const Number<Limb>& a) {
    return SameValueMask<Limb>(a, {});
}

template <typename Limb>
Limb IsOddMask(const Number<Limb>& a) {
    return MaskOfBit(static_cast<Limb>(LimbAt(a, 0) & 1));
}

template <typename Limb>
Divisor<Limb> MakeDivisor(const Number<Limb>& m) {
    Divisor<Limb> divisor;
    divisor.nonZero = static_cast<Limb>(~IsZeroMask(m));
    divisor.twos = TrailingZeros(m);
    divisor.odd = m;
    ShiftRight(divisor.odd, divisor.twos);
    // | 1: the odd part of 0 is 0, whose verdict is false anyway; the work stays defined.
    divisor.minusInverse =
        static_cast<Limb>(Limb{0} - InverseModuloBase(static_cast<Limb>(divisor.odd[0] | 1)));
    return divisor;
}

template <typename Limb>
Limb DividesMask(const Divisor<Limb>& divisor, const Number<Limb>& y) {
    // 2^twos divides y: y has at least as many trailing zero bits, or is 0. The odd part
    // divides y as it divides y / 2^twos, so y needs no shift.
    const Limb twos =
        static_cast<Limb>(AtMostMask<Limb>(divisor.twos, TrailingZeros(y)) | IsZeroMask(y));
    return static_cast<Limb>(divisor.nonZero & twos & OddPartDividesMask(divisor, y));
}

template <typename Limb>
Limb IsMultipleMask(const Number<Limb>& y, const Number<Limb>& m) {
    return DividesMask(MakeDivisor(m), y);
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
    template Divisor<Limb> MakeDivisor<Limb>(const Number<Limb>&);                  \
    template Limb DividesMask<Limb>(const Divisor<Limb>&, const Number<Limb>&);     \
    template Limb IsMultipleMask<Limb>(const Number<Limb>&, const Number<Limb>&);

QARVEX_BIGNUM_INSTANCES(std::uint32_t)
#if defined(__SIZEOF_INT128__)
QARVEX_BIGNUM_INSTANCES(std::uint64_t)
#endif

}  // namespace qarvex::bignum
