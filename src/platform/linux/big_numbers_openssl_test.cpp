// The core's big-number arithmetic against libcrypto's BN on random numbers of random lengths,
// the same numbers every run (a fixed seed).
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>

#include "keys/big_numbers.h"

namespace qarvex::bignum {
namespace {

// Deleter for the unique_ptr aliases, so each BIGNUM is freed on every way out of a test,
// including an ASSERT that returns early.
struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};

// BN_bin2bn reads an unsigned big-endian magnitude, so leading zero bytes are dropped and an empty
// string gives zero.
Bn ToBn(const ByteString& bigEndian) {
    return Bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

// BN_num_bytes gives the minimal length, so the result has no leading zero bytes and zero comes
// back as an empty string.
ByteString FromBn(const BIGNUM* number) {
    ByteString bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

template <typename Limb>
class BigNumbersAgainstBn : public ::testing::Test {
  protected:
    // Up to 80 bytes, sometimes with zero bytes in front, sometimes all zero.
    ByteString RandomBytes() {
        // A length of 0 gives the empty number.
        ByteString bytes(std::uniform_int_distribution<std::size_t>(0, 80)(random_));
        for (std::uint8_t& byte : bytes) {
            byte = static_cast<std::uint8_t>(random_());
        }
        const auto zeros = std::uniform_int_distribution<std::size_t>(0, 12)(random_);
        // Of the 13 draws, 3, 6, 9 and 12 zero a prefix, and 0 fills nothing; a draw not shorter
        // than the string is skipped, so an all-zero string only comes from random bytes.
        if (zeros < bytes.size() && zeros % 3 == 0) {
            std::fill_n(bytes.begin(), zeros, std::uint8_t{0});
        }
        return bytes;
    }
    std::mt19937_64 random_{20261215};
    std::unique_ptr<BN_CTX, CtxFree> ctx_{BN_CTX_new()};
};

#if defined(__SIZEOF_INT128__)
using LimbTypes = ::testing::Types<std::uint32_t, std::uint64_t>;
#else
using LimbTypes = ::testing::Types<std::uint32_t>;
#endif
// Each typed test runs once per limb type in LimbTypes.
TYPED_TEST_SUITE(BigNumbersAgainstBn, LimbTypes);

TYPED_TEST(BigNumbersAgainstBn, ProductsAndComparisons) {
    using Limb = TypeParam;
    for (int round = 0; round < 2000; ++round) {
        const ByteString a = this->RandomBytes();
        // Every seventh round compares a number with itself, the only way the equal case is
        // reliably reached.
        const ByteString b = round % 7 == 0 ? a : this->RandomBytes();
        const Bn bnA = ToBn(a);
        const Bn bnB = ToBn(b);
        const Bn product(BN_new());
        ASSERT_EQ(BN_mul(product.get(), bnA.get(), bnB.get(), this->ctx_.get()), 1);

        const Number<Limb> ours = Multiply(FromBigEndian<Limb>(a), FromBigEndian<Limb>(b));
        // Compared through BN_cmp, not as bytes, so a result with leading zero bytes still
        // matches.
        EXPECT_EQ(BN_cmp(ToBn(ToBigEndian(ours)).get(), product.get()), 0) << "round " << round;
        const int order = BN_cmp(bnA.get(), bnB.get());
        EXPECT_EQ(LessMask(FromBigEndian<Limb>(a), FromBigEndian<Limb>(b)) != 0, order < 0)
            << "round " << round;
        EXPECT_EQ(EqualMask(FromBigEndian<Limb>(a), FromBigEndian<Limb>(b)) != 0, order == 0)
            << "round " << round;
    }
}

// y = k * m + r, with m carrying 0 to 130 factors of 2 and r = 0 in half the rounds.
TYPED_TEST(BigNumbersAgainstBn, MultiplesOfEvenAndOddDivisors) {
    using Limb = TypeParam;
    int multiples = 0;
    for (int round = 0; round < 2000; ++round) {
        const Bn m = ToBn(this->RandomBytes());
        const auto twos = std::uniform_int_distribution<int>(0, 130)(this->random_);
        // Every fourth round leaves m unshifted.
        ASSERT_EQ(BN_lshift(m.get(), m.get(), round % 4 == 0 ? 0 : twos), 1);
        const Bn y(BN_new());
        ASSERT_EQ(BN_mul(y.get(), ToBn(this->RandomBytes()).get(), m.get(), this->ctx_.get()), 1);
        if (round % 2 == 1) {
            const auto r = std::uniform_int_distribution<int>(1, 1 << 20)(this->random_);
            // Adding r need not break divisibility (m may divide r), so the expected answer is
            // computed by BN_mod rather than assumed.
            ASSERT_EQ(BN_add_word(y.get(), static_cast<BN_ULONG>(r)), 1);
        }
        bool expected = false;
        // A zero m (empty or all-zero bytes) skips BN_mod, which fails on division by zero, and
        // expects IsMultipleMask to answer false.
        if (!BN_is_zero(m.get())) {
            const Bn remainder(BN_new());
            ASSERT_EQ(BN_mod(remainder.get(), y.get(), m.get(), this->ctx_.get()), 1);
            expected = BN_is_zero(remainder.get());
        }
        multiples += expected;
        // Leading zero bytes on either side change nothing.
        ByteString yBytes = FromBn(y.get());
        if (round % 5 == 0) {
            // Nine zero bytes in front of y every fifth round.
            yBytes.insert(yBytes.begin(), 9, 0x00);
        }
        EXPECT_EQ(
            IsMultipleMask(FromBigEndian<Limb>(yBytes), FromBigEndian<Limb>(FromBn(m.get()))) != 0,
            expected)
            << "round " << round;
    }
    // Both answers are exercised.
    EXPECT_GT(multiples, 800);
    // About 1000 even rounds with r = 0, fewer for zero divisors and more for odd rounds where m
    // divides r.
    EXPECT_LT(multiples, 1200);
}

}  // namespace
}  // namespace qarvex::bignum
