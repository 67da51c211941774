#include "keys/key_consistency.h"

#include "keys/big_numbers.h"

namespace qarvex {
namespace {

using Limb = bignum::NativeLimb;
using Number = bignum::Number<Limb>;

Number Read(const ByteString& bigEndian) {
    return bignum::FromBigEndian<Limb>(bigEndian);
}

// a * b - 1, and whether that is negative (a * b was 0).
Number ProductMinusOne(const Number& a, const Number& b, Limb& wrapped) {
    Number product = bignum::Multiply(a, b);
    wrapped = bignum::SubtractLimb<Limb>(product, 1);
    return product;
}

}  // namespace

bool PrivateNumbersConsistent(const RsaKeyParts& parts) {
    // The exponent is public: it may be branched on.
    if (parts.publicExponent <= 1) {
        return false;
    }
    const Number e{static_cast<Limb>(parts.publicExponent)};
    const Number n = Read(parts.modulus);
    const Number d = Read(parts.privateExponent);
    const Number p = Read(parts.prime1);
    const Number q = Read(parts.prime2);
    const Number dP = Read(parts.exponent1);
    const Number dQ = Read(parts.exponent2);
    const Number qInv = Read(parts.coefficient);
    const Number one{1};

    // Each term is a mask; the verdict is their AND, looked at once at the end.
    Limb ok = bignum::IsOddMask(p) & bignum::IsOddMask(q);
    ok &= bignum::LessMask(one, p) & bignum::LessMask(one, q);
    ok &= bignum::EqualMask(bignum::Multiply(p, q), n);
    ok &= static_cast<Limb>(~bignum::IsZeroMask(d)) & bignum::LessMask(d, n);

    // At least 2 when ok holds; the wrap of an invalid 0 leaves the verdict false all the same.
    Number pMinus1 = p;
    Number qMinus1 = q;
    bignum::SubtractLimb<Limb>(pMinus1, 1);
    bignum::SubtractLimb<Limb>(qMinus1, 1);
    ok &= bignum::LessMask(dP, pMinus1) & bignum::LessMask(dQ, qMinus1) & bignum::LessMask(qInv, p);

    // Each modulus serves two of the congruences below.
    const bignum::Divisor<Limb> byPMinus1 = bignum::MakeDivisor(pMinus1);
    const bignum::Divisor<Limb> byQMinus1 = bignum::MakeDivisor(qMinus1);
    Limb wrapped = 0;
    Number t = ProductMinusOne(e, dP, wrapped);
    ok &= static_cast<Limb>(~wrapped) & bignum::DividesMask(byPMinus1, t);
    t = ProductMinusOne(e, dQ, wrapped);
    ok &= static_cast<Limb>(~wrapped) & bignum::DividesMask(byQMinus1, t);
    t = ProductMinusOne(e, d, wrapped);
    ok &= static_cast<Limb>(~wrapped) & bignum::DividesMask(byPMinus1, t) &
          bignum::DividesMask(byQMinus1, t);
    t = ProductMinusOne(q, qInv, wrapped);
    ok &= static_cast<Limb>(~wrapped) & bignum::IsMultipleMask(t, p);
    return ok != 0;
}

}  // namespace qarvex
