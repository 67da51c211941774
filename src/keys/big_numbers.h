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

// Whether m divides y (m even or odd); false for m = 0. Both are taken by value and
// overwritten as work space.
//
// Not by a long division: m's factor 2^s goes first (2^s must divide y; then both are shifted
// right by s, by a shifter whose steps do not depend on s), and y is then reduced by the odd
// part as Montgomery's reduction does, one limb at a time with the inverse of m's lowest limb
// modulo 2^bits: what is left is 0 or m exactly when m divides y. This costs y.size() *
// m.size() limb multiplications, where shifting and subtracting one bit at a time would
// subtract all of m once for every bit of the quotient: at 2048 bits about fifty times the
// work, more than the rest of a key import.
template <typename Limb>
Limb IsMultipleMask(Number<Limb> y, Number<Limb> m);

}  // namespace qarvex::bignum
