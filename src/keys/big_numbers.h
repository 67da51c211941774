// Unsigned big-number arithmetic for checking private key numbers: just enough to multiply,
// compare and test divisibility, in the project's wiping storage.
//
// Every function runs in time that depends on the numbers' lengths alone: no branch and no
// memory index depends on the values. Lengths are public (a number's byte length shows in its
// DER encoding); values are not. Predicates answer with a mask, all ones for true and 0 for
// false, so that a caller combines them without branching and branches once on the verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_string.h"

namespace qarvex::bignum {

template <typename Limb>
struct Wider;
template <>
struct Wider<std::uint32_t> {
    using type = std::uint64_t;
};
#if defined(__SIZEOF_INT128__)
template <>
struct Wider<std::uint64_t> {
    __extension__ typedef unsigned __int128 type;
};
#endif

// A magnitude in limbs, least significant first; its storage is wiped when released.
template <typename Limb>
using Number = std::vector<Limb, WipingAllocator<Limb>>;

// The widest limb whose products the compiler multiplies natively.
#if defined(__SIZEOF_INT128__)
using NativeLimb = std::uint64_t;
#else
using NativeLimb = std::uint32_t;
#endif

// The big-endian magnitude `bytes` in as few limbs as hold all its bytes, leading zero bytes
// included (their number is a length, not a value); one zero limb for no bytes.
template <typename Limb>
Number<Limb> FromBigEndian(ByteView bytes);

// The value in big-endian bytes, sizeof(Limb) per limb, leading zero bytes included.
template <typename Limb>
ByteString ToBigEndian(const Number<Limb>& number);

// a * b in a.size() + b.size() limbs.
template <typename Limb>
Number<Limb> Multiply(const Number<Limb>& a, const Number<Limb>& b);

// a * w in a.size() + 1 limbs.
template <typename Limb>
Number<Limb> MultiplyLimb(const Number<Limb>& a, Limb w);

// a -= w in place, modulo 2^(bits of a); the mask tells whether it wrapped (a was below w).
template <typename Limb>
Limb SubtractLimb(Number<Limb>& a, Limb w);

// Comparisons of values; the shorter number counts as zero-extended.
template <typename Limb>
Limb LessMask(const Number<Limb>& a, const Number<Limb>& b);
template <typename Limb>
Limb EqualMask(const Number<Limb>& a, const Number<Limb>& b);
template <typename Limb>
Limb IsZeroMask(const Number<Limb>& a);
template <typename Limb>
Limb IsOddMask(const Number<Limb>& a);

// A divisor m made ready for DividesMask, for one or more y: m = odd * 2^twos, and the
// inverse of odd's lowest limb modulo 2^bits negated. twos is as secret as m.
template <typename Limb>
struct Divisor {
    Number<Limb> odd;
    std::size_t twos = 0;
    Limb minusInverse = 0;
    Limb nonZero = 0;  // a mask
};

template <typename Limb>
Divisor<Limb> MakeDivisor(const Number<Limb>& m);

// Whether m divides y, for any m (false for m = 0).
//
// Not by a long division: 2^twos must divide y (y has as many trailing zero bits), and y is
// reduced by the odd part as Montgomery's reduction does, one limb at a time with the inverse
// of the odd part's lowest limb: what is left is 0 or the odd part exactly when it divides y.
// This costs y.size() * m.size() limb multiplications, where shifting and subtracting one
// bit at a time would subtract all of m once for every bit of the quotient: at 2048 bits about
// fifty times the work, more than the rest of a key import.
template <typename Limb>
Limb DividesMask(const Divisor<Limb>& m, const Number<Limb>& y);

// DividesMask(MakeDivisor(m), y).
template <typename Limb>
Limb IsMultipleMask(const Number<Limb>& y, const Number<Limb>& m);

}  // namespace qarvex::bignum
