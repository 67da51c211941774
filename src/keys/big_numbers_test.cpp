/*
 * Tests the big-number helpers against fixed values, once for each limb type in LimbTypes. N reads
 * hex through FromBigEndian, Text prints a value as minimal hex, and True turns a predicate's mask
 * into a bool while failing on any result that is neither 0 nor all ones. Cases cover byte
 * reading, multiplication in both orders, one-limb subtraction with borrow, and comparisons across
 * unequal lengths. Divisibility is tested for odd divisors, for even divisors with various factors
 * of two, for zero-padded operands and for zeros.
 */
#include "keys/big_numbers.h"

#include <gtest/gtest.h>

#include <string>

#include "common/test_bytes.h"

namespace qarvex::bignum {
namespace {

// Products and multiples were computed with Python's integers when the tests were written.
// Every case runs with 32-bit limbs (the 32-bit DLL's) and, where the compiler has 128-bit
// products, with 64-bit limbs: carries and shifts cross limbs at different places in each.
template <typename Limb>
class BigNumbers : public ::testing::Test {
  protected:
    // Leading zero bytes stay as length, so "0000" is one zero limb and a long zero string spans
    // several.
    static Number<Limb> N(std::string_view hex) { return FromBigEndian<Limb>(Hex(hex)); }
    // The value's hex, as few digits as it takes (at least two), for comparing with Python's.
    static std::string Text(const Number<Limb>& number) {
        // ToBigEndian gives sizeof(Limb) bytes per limb, so 64-bit limbs add more leading zeros;
        // stripping them makes both limb types print alike.
        const ByteString bytes = ToBigEndian(number);
        std::string text;
        bool leading = true;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The i + 1 bound keeps the final byte, so zero prints as "00" rather than nothing.
            if (leading && bytes[i] == 0 && i + 1 < bytes.size()) {
                continue;
            }
            leading = false;
            static constexpr char kDigits[] = "0123456789abcdef";
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 0x0F];
        }
        return text;
    }
    // A non-mask fails the test but still answers by being nonzero, so the case's own expectation
    // is checked too.
    static bool True(Limb mask) {
        EXPECT_TRUE(mask == 0 || mask == static_cast<Limb>(~Limb{0})) << "not a mask";
        return mask != 0;
    }
};

#if defined(__SIZEOF_INT128__)
using LimbTypes = ::testing::Types<std::uint32_t, std::uint64_t>;
#else
using LimbTypes = ::testing::Types<std::uint32_t>;
#endif
TYPED_TEST_SUITE(BigNumbers, LimbTypes);

TYPED_TEST(BigNumbers, ReadsBigEndianBytesKeepingTheirLength) {
    using Limb = TypeParam;
    const Number<Limb> number = this->N("000102030405060708090a");
    // Eleven bytes make three 32-bit limbs or two 64-bit ones, with the leading zero byte counted.
    EXPECT_EQ(number.size(), (11 + sizeof(Limb) - 1) / sizeof(Limb));
    EXPECT_EQ(this->Text(number), "0102030405060708090a");
    // Limb 0 is the least significant and ends with the last input byte.
    EXPECT_EQ(number[0] & 0xFF, 0x0Au);
    // No bytes still give one zero limb.
    EXPECT_EQ(this->Text(FromBigEndian<Limb>({})), "00");
    EXPECT_EQ(FromBigEndian<Limb>({}).size(), 1u);
}

TYPED_TEST(BigNumbers, MultipliesAsPythonDid) {
    struct Case {
        const char* a;
        const char* b;
        const char* product;
    };
    // The rows are all-ones squared, two long factors of unequal length, a one-byte factor, and
    // zero, whose product prints as "00".
    const Case cases[] = {
        // Every limb product carries.
        {"ffffffffffffffffff", "ffffffffffffffffff", "fffffffffffffffffe000000000000000001"},
        {"e21a466884f3f49249dc28ff90a5aec7978306d03bf38b2ffc80a4df5a51c9bc701e7ea419",
         "92c88b28756bad6be28e7aa6e99f19950499dd251de512148239292d22",
         "81a41b969d85dcebf96f11ada43c40c3d80789d43250bea51e3374ce1059c01cc24250925ba9503d1364"
         "21badfd3f7b5bec844b9703025cea37bbf8d19c428ab3052"},
        {"a7", "96c5e818fac0433cbd7dabe929c4a334bfc6cd75e9bb049a79d7a7a3cc8c3d5f16",
         "625b1a684b936bdc9f9cfb251a3f4677691ab007eb790000c57bae5bda6f7c09075a"},
        {"00", "96c5e818fac0433cbd7dabe929c4a334", "00"},
    };
    for (const Case& c : cases) {
        const auto a = this->N(c.a);
        const auto b = this->N(c.b);
        EXPECT_EQ(this->Text(Multiply(a, b)), c.product) << c.a << " * " << c.b;
        // Swapping the factors swaps which one the outer loop walks, and the value must not
        // change.
        EXPECT_EQ(this->Text(Multiply(b, a)), c.product) << c.b << " * " << c.a;
        // The product's length is the sum of the input lengths, even for a zero product.
        EXPECT_EQ(Multiply(a, b).size(), a.size() + b.size());
    }
    // The product fills a.size() + 1 limbs, and Text strips the zero bytes on top.
    EXPECT_EQ(this->Text(MultiplyLimb(this->N("ffffffffffffffffff"), TypeParam{0x10001})),
              "010000fffffffffffffeffff");
}

TYPED_TEST(BigNumbers, SubtractsOneLimbWithTheBorrowCarriedThrough) {
    // This is 2^64 minus 1: the borrow runs through every low limb into the top one. No wrap is
    // reported because the value was not below 1.
    auto a = this->N("010000000000000000");
    EXPECT_FALSE(this->True(SubtractLimb<TypeParam>(a, 1)));
    // The top limb becomes 0 and Text drops it, leaving sixteen f digits.
    EXPECT_EQ(this->Text(a), "ffffffffffffffff");
    // Two zero bytes make one limb, so 0 - 1 wraps and the mask reports it.
    auto zero = this->N("0000");
    EXPECT_TRUE(this->True(SubtractLimb<TypeParam>(zero, 1))) << "0 - 1 wraps";
}

TYPED_TEST(BigNumbers, ComparesValuesWhateverTheirLengths) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
        bool equal;
    };
    // In the last row, "00" and "" both read as a single zero limb, so they are equal.
    const Case cases[] = {
        {"05", "07", true, false},
        {"07", "05", false, false},
        {"07", "0000000000000000000007", false, true},
        {"0000000000000000000007", "07", false, true},
        // Decided by the top limb, with lower limbs that compare the other way.
        {"00ffffffffffffffff", "010000000000000000", true, false},
        {"010000000000000000", "00ffffffffffffffff", false, false},
        // Decided by the lowest limb alone.
        {"1234567890abcdef1234567890abcdee", "1234567890abcdef1234567890abcdef", true, false},
        {"00", "", false, true},
    };
    for (const Case& c : cases) {
        const auto a = this->N(c.a);
        const auto b = this->N(c.b);
        EXPECT_EQ(this->True(LessMask(a, b)), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(this->True(EqualMask(a, b)), c.equal) << c.a << " == " << c.b;
    }
    // Nine zero bytes span more than one limb and still count as zero.
    EXPECT_TRUE(this->True(IsZeroMask(this->N("000000000000000000"))));
    EXPECT_FALSE(this->True(IsZeroMask(this->N("010000000000000000"))));
    // Only bit 0 of the lowest limb decides oddness; the set bits higher up in these values change
    // nothing.
    EXPECT_TRUE(this->True(IsOddMask(this->N("020000000000000001"))));
    EXPECT_FALSE(this->True(IsOddMask(this->N("0100000000000000000002"))));
}

// Each row goes through IsMultipleMask, which builds a fresh Divisor from m. Multiples sit next to
// near misses, so a check that always gave one answer would fail.
TYPED_TEST(BigNumbers, TellsMultiplesForOddAndEvenDivisors) {
    struct Case {
        const char* name;
        // Hex with leading zeros is kept as zero limbs, so the padded rows check that extra length
        // never changes the verdict.
        const char* y;
        const char* m;
        bool multiple;
    };
    // The even divisors m = 2^s * odd cross limb boundaries with s: one factor of 2 short of
    // m (k odd times m / 2), or the factors of 2 all there and the odd part off by one step,
    // are not multiples.
    const Case cases[] = {
        {"odd m, 25-byte quotient",
         "78cc14fb25a073cd8762fe167b884d3045ea80813f069fb256744a780fd95776245e96bc05fca9deb23433ea8"
         "7",
         "94aa4e719d3c7dec00a61f933d6c51e370eb9a0b", true},
        {"odd m, multiple + 1",
         "78cc14fb25a073cd8762fe167b884d3045ea80813f069fb256744a780fd95776245e96bc05fca9deb23433ea8"
         "8",
         "94aa4e719d3c7dec00a61f933d6c51e370eb9a0b", false},
        {"odd m, multiple - 1",
         "78cc14fb25a073cd8762fe167b884d3045ea80813f069fb256744a780fd95776245e96bc05fca9deb23433ea8"
         "6",
         "94aa4e719d3c7dec00a61f933d6c51e370eb9a0b", false},
        {"s = 1", "017d0e8c11914024cae72be8c6d7bfa240e2f65092908b9140193d3cb6ee",
         "01fb06dcef5ecfa8c3c82c640e", true},
        {"s = 1, one 2 short", "be874608c8a012657395f4636bdfd120717b28494845c8a00c9e9e5b77",
         "01fb06dcef5ecfa8c3c82c640e", false},
        {"s = 1, odd part off", "017d0e8c11914024cae72be8c6d7bfa240e2f65092908b9140193d3cb6f0",
         "01fb06dcef5ecfa8c3c82c640e", false},
        {"s = 31", "7f8c83de2236ff2fcc3b2ef4e79bbf339a37e8e19276bab00fc013533600000000",
         "7fdc4184fd6dc4842c800d6480000000", true},
        {"s = 31, one 2 short",
         "3fc641ef111b7f97e61d977a73cddf99cd5be2918bba143a49f649b04d40000000",
         "7fdc4184fd6dc4842c800d6480000000", false},
        {"s = 31, odd part off",
         "7f8c83de2236ff2fcc3b2ef4e79bbf339a37e8e19276bab00fc013533680000000",
         "7fdc4184fd6dc4842c800d6480000000", false},
        {"s = 32", "5a9cf1807e0736155fd573a50f433f88529d9f7f056fb2b6ed52e33dc200000000",
         "a341738c837a7935bef7e26900000000", true},
        {"s = 32, one 2 short",
         "2d4e78c03f039b0aafeab9d287a19fc429a0707948f996981188ed901580000000",
         "a341738c837a7935bef7e26900000000", false},
        {"s = 32, odd part off",
         "5a9cf1807e0736155fd573a50f433f88529d9f7f056fb2b6ed52e33dc300000000",
         "a341738c837a7935bef7e26900000000", false},
        {"s = 63", "47235a3976820c5972faac3529baf85c3e4da608ec993da86b6578bf6b8000000000000000",
         "64d023ee25643fe044df4e0e8000000000000000", true},
        {"s = 63, one 2 short",
         "2391ad1cbb41062cb97d561a94dd7c2e1f26d304764c9ed435b2bc5fb5c000000000000000",
         "64d023ee25643fe044df4e0e8000000000000000", false},
        {"s = 63, odd part off",
         "47235a3976820c5972faac3529baf85c3e4da608ec993da86b6578bf6c0000000000000000",
         "64d023ee25643fe044df4e0e8000000000000000", false},
        {"s = 64", "b3164cd5af49f6a3b2824473591438201cd9ba86444fd85da1bcb3c3f60000000000000000",
         "cf1a8a1d93d20470b766ff110000000000000000", true},
        {"s = 64, one 2 short",
         "598b266ad7a4fb51d9412239ac8a1c100ed46a8830f1d531093a0d61838000000000000000",
         "cf1a8a1d93d20470b766ff110000000000000000", false},
        {"s = 64, odd part off",
         "b3164cd5af49f6a3b2824473591438201cd9ba86444fd85da1bcb3c3f70000000000000000",
         "cf1a8a1d93d20470b766ff110000000000000000", false},
        {"s = 65", "012de7696026fe8f318d7ac69fba1cde2d1a1ae0de44eef0de6ed59b3e6a0000000000000000",
         "012e6e28e4d82ce452ec11b2860000000000000000", true},
        {"s = 65, one 2 short",
         "96f3b4b0137f4798c6bd634fdd0e6f168d0d706f2277786f376acd9f350000000000000000",
         "012e6e28e4d82ce452ec11b2860000000000000000", false},
        {"s = 65, odd part off",
         "012de7696026fe8f318d7ac69fba1cde2d1a1ae0de44eef0de6ed59b3e6c0000000000000000",
         "012e6e28e4d82ce452ec11b2860000000000000000", false},
        {"s = 100",
         "08e651c1321fdb41e37cf8052df57454b351c8875c15cc3a1c4b039db650000000000000000000000000",
         "0ece9da661dcf884cde0279e10000000000000000000000000", true},
        {"s = 100, one 2 short",
         "047328e0990feda0f1be7c0296faba2a59a8e443ae0ae61d0e2581cedb28000000000000000000000000",
         "0ece9da661dcf884cde0279e10000000000000000000000000", false},
        {"s = 100, odd part off",
         "08e651c1321fdb41e37cf8052df57454b351c8875c15cc3a1c4b039db660000000000000000000000000",
         "0ece9da661dcf884cde0279e10000000000000000000000000", false},
        // A divisor whose top limb is 1, and the largest quotient y's length allows.
        {"m = 2^64 + 1", "010000000000000000fffffffffffffffeffffffffffffffff", "010000000000000001",
         true},
        {"m = 2^64 + 1, off by 2", "010000000000000000ffffffffffffffff0000000000000001",
         "010000000000000001", false},
        {"quotient 2^256 - 1",
         "eab06e9b65ed0de47db4304de01c683effffffffffffffffffffffffffffffff154f91649a12f21b824bcfb2"
         "1fe397c1",
         "eab06e9b65ed0de47db4304de01c683f", true},
        // Leading zero bytes make whole zero limbs; the answer must not change.
        {"m with zero limbs on top", "0f", "00000000000000000000000005", true},
        {"m with zero limbs on top, not", "10", "00000000000000000000000005", false},
        {"y with zero limbs on top", "00000000000000000000000000000f", "05", true},
        {"y shorter than m", "03", "0100000000000000000000000000000001", false},
        {"y = m", "0ece9da661dcf884cde0279e1000", "0ece9da661dcf884cde0279e1000", true},
        {"0 < y < m", "0ece9da661dcf884cde0279e0fff", "0ece9da661dcf884cde0279e1000", false},
        {"y = 0", "00", "0ece9da661dcf884cde0279e1000", true},
        {"m = 1", "0ece9da661dcf884cde0279e0fff", "01", true},
        {"m = 2, odd y", "0ece9da661dcf884cde0279e0fff", "02", false},
        {"m = 0", "0ece9da661dcf884cde0279e1000", "00", false},
        {"m = 0, y = 0", "00", "00", false},
    };
    // m = 0 is refused even with y = 0, while y = 0 counts as a multiple of any nonzero m.
    for (const Case& c : cases) {
        EXPECT_EQ(this->True(IsMultipleMask(this->N(c.y), this->N(c.m))), c.multiple) << c.name;
    }
}

}  // namespace
}  // namespace qarvex::bignum
