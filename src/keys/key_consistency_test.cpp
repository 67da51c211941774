#include "keys/key_consistency.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/test_bytes.h"

namespace qarvex {
namespace {

// Two keys made by `openssl genpkey`, with the other numbers below computed by Python's
// integers when the tests were written (lambda = lcm(p - 1, q - 1)):
// - 512 bits, e = 65537, d as OpenSSL made it (the inverse of e modulo (p - 1)(q - 1));
// - 520 bits (a 65-byte modulus, 33-byte primes), e = 3, whose d happens to be
//   (e^-1 mod lambda) + lambda.
struct KeyFixture {
    const char* name;
    std::uint32_t e;
    const char* n;
    const char* d;
    const char* p;
    const char* q;
    const char* dP;
    const char* dQ;
    const char* qInv;
    const char* dLambda;            // e^-1 mod lambda
    const char* dLambdaPlusLambda;  // still below n
    const char* dAtOrAboveN;        // dLambda + k * lambda, the first one not below n
    const char* pInvModQ;           // the coefficient once p and q change places
    const char* dPPlusPMinus1;
    const char* qInvPlusP;
};

const KeyFixture kKeys[] = {
    {"512 bits, e = 65537", 65537,
     /* n */
     "c16b19b578d63ab4cd13b44b1979ffba1a638539b9622fe5d3b0a3f843227bbe826cd1fe5b9283853e50"
     "747152d468c727cfdaee35165c6b3c072f26f0795fbd",
     /* d */
     "bf9467e89a02083021994cd1be305b1e6918fe5308ceba86b8c1940849e7140d0af7ff86bf846c5e452b"
     "309f10727bc77e37e65ab9ecf00fdfeec4af980b32c1",
     /* p */ "f302137c8e7b09362e6ba5f0a49c529340076606ce7a196572dc96344fcc8145",
     /* q */ "cbc250c875ba09640342a6b9c7e2e70140b72442d67e7093a7df0eca96a9c019",
     /* dP */ "56009418eeec08548e953683361ec4f2ac24722d5281cfdf218983f73b8eaae9",
     /* dQ */ "b0b5cc239dde02e8e6def60366f444cd5457c0adeaa1eb7652ff632f956c9079",
     /* qInv */ "398cac9a26e74f30ec14909c5b31048e78e5ed72ae56a2cafbe2f37c5af8f49e",
     /* dLambda */
     "0511b3b077c5bd4aee21ba64c10cfff418cb502483c2557b637bd158e4981cbb9771036f746a51c4c221"
     "1c8cfb7bc51fcad4eae09cab9bfd3fd3a408fc1a7a09",
     /* dLambdaPlusLambda */
     "0bfa192dce5fad1a87bddc42dd63a483e2e1272fb8182055e1e6b2a1c26ba126e792751180ada8164bb9"
     "3041ccda3daabe83400b0f881a5cc1040d8a6a2cdfb1",
     /* dAtOrAboveN */
     "c67ccd65f09bf7ffbb356eafda86ffae332ed55e3d248561372c755127ba98785b197128cbc7c2afcec3"
     "4453e1d0f45271e63b852cc96e6f611f2e31061d9869",
     /* pInvModQ */ "9b812a61cc362e0d5962c08e00ec8b4f21013e211152e130a5387a7cc293c810",
     /* dPPlusPMinus1 */ "014902a7957d67118abd00dc73dabb1785ec2bd83420fbe94494661a2b8b5b2c2d",
     /* qInvPlusP */ "012c8ec016b56258671a80368cffcd5721b8ed53797cd0bc306ebf89b0aac575e3"},
    {"520 bits, e = 3", 3,
     /* n */
     "c2bfa164c7b7f6dbe3189c6eb5a20c02f676ab38c975b57f0d490b16b54fa9c70531b87bab780a9ba48b"
     "20644b611cca07e1702225fc00e52e126ca166cfcb430b",
     /* d */
     "81d516432fcff9e7ecbb12f47916b2aca44f1cd0864e78ff5e30b20f238a712f4625a2345b4c2b0c891b"
     "73e945dda7959db7fb488094bfd1cf2d1566577ec44fab",
     /* p */ "0eed45c880e87c0e31c2fd2194b294f892866491544ea51554fd54dcf7f6535acb",
     /* q */ "0d0bff64a19d4dfaa51ef564cde20c7108c712a410ce3c15225177aaeb9b5170c1",
     /* dP */ "09f383db009afd5ecbd7536bb8770dfb0c599860e2df18b8e3538de8a54ee23c87",
     /* dQ */ "08b2aa431668dea718bf4e4333ec084b5b2f61c2b5ded2b8c18ba51c9d12364b2b",
     /* qInv */ "05e5faf21feadb7d3fe4cb89e7b5dae0c7ac843f6e8dc97ab84000eb32538fba41",
     /* dLambda */
     "20754590cbf3fe79fb2ec4bd1e45acab2913c73421939e3fd78c2c83c8e29c4bd189688d16d30ac32246"
     "dcfa517769e5676dfed220252ff473cb455995dfb113eb",
     /* dLambdaPlusLambda */
     "81d516432fcff9e7ecbb12f47916b2aca44f1cd0864e78ff5e30b20f238a712f4625a2345b4c2b0c891b"
     "73e945dda7959db7fb488094bfd1cf2d1566577ec44fab",
     /* dAtOrAboveN */
     "e334e6f593abf555de47612bd3e7b8ae1f8a726ceb0953bee4d5379a7e324612bac1dbdb9fc54b55eff0"
     "0ad83a43e545d401f7bee1044faf2a8ee573191dd78b6b",
     /* pInvModQ */ "07e431980f570dad6854a043e9ac0ddcb032f0f20600357229a308ca45e2393fc1",
     /* dPPlusPMinus1 */ "18e0c9a38183796cfd9a508d4d29a2f39edffcf2372dbdce3850e2c59d45359751",
     /* qInvPlusP */ "14d340baa0d3578b71a7c8ab7c686fd95a32e8d0c2dc6e900d3d55c82a49e3150c"},
};

RsaKeyParts PartsOf(const KeyFixture& key) {
    RsaKeyParts parts;
    parts.publicExponent = key.e;
    parts.modulus = Hex(key.n);
    parts.privateExponent = Hex(key.d);
    parts.prime1 = Hex(key.p);
    parts.prime2 = Hex(key.q);
    parts.exponent1 = Hex(key.dP);
    parts.exponent2 = Hex(key.dQ);
    parts.coefficient = Hex(key.qInv);
    return parts;
}

// number + 2, carried through.
ByteString PlusTwo(ByteString number) {
    unsigned carry = 2;
    for (auto byte = number.rbegin(); byte != number.rend() && carry != 0; ++byte) {
        const unsigned sum = *byte + carry;
        *byte = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return number;
}

ByteString WithZeroBytesInFront(const ByteString& number) {
    ByteString out(3, 0x00);
    Append(out, number);
    return out;
}

struct Change {
    const char* name;
    std::function<void(RsaKeyParts&, const KeyFixture&)> apply;
    bool consistent;
};

const Change kChanges[] = {
    {"as generated", [](RsaKeyParts&, const KeyFixture&) {}, true},
    // Every inverse of e modulo lambda below n is the key's d.
    {"d = e^-1 mod lambda",
     [](RsaKeyParts& k, const KeyFixture& f) { k.privateExponent = Hex(f.dLambda); }, true},
    {"d = (e^-1 mod lambda) + lambda",
     [](RsaKeyParts& k, const KeyFixture& f) { k.privateExponent = Hex(f.dLambdaPlusLambda); },
     true},
    {"d + k * lambda not below n",
     [](RsaKeyParts& k, const KeyFixture& f) { k.privateExponent = Hex(f.dAtOrAboveN); }, false},
    {"d + 2",
     [](RsaKeyParts& k, const KeyFixture&) { k.privateExponent = PlusTwo(k.privateExponent); },
     false},
    {"d = 0", [](RsaKeyParts& k, const KeyFixture&) { k.privateExponent = Bytes({0x00}); }, false},
    {"d = n", [](RsaKeyParts& k, const KeyFixture&) { k.privateExponent = k.modulus; }, false},
    // A CRT number that is right modulo its prime but not reduced, or not right at all.
    {"dP + (p - 1)",
     [](RsaKeyParts& k, const KeyFixture& f) { k.exponent1 = Hex(f.dPPlusPMinus1); }, false},
    {"dP + 2", [](RsaKeyParts& k, const KeyFixture&) { k.exponent1 = PlusTwo(k.exponent1); },
     false},
    {"dQ + 2", [](RsaKeyParts& k, const KeyFixture&) { k.exponent2 = PlusTwo(k.exponent2); },
     false},
    {"qInv + p", [](RsaKeyParts& k, const KeyFixture& f) { k.coefficient = Hex(f.qInvPlusP); },
     false},
    {"qInv + 2", [](RsaKeyParts& k, const KeyFixture&) { k.coefficient = PlusTwo(k.coefficient); },
     false},
    {"n + 2", [](RsaKeyParts& k, const KeyFixture&) { k.modulus = PlusTwo(k.modulus); }, false},
    {"p + 2", [](RsaKeyParts& k, const KeyFixture&) { k.prime1 = PlusTwo(k.prime1); }, false},
    {"the other common exponent",
     [](RsaKeyParts& k, const KeyFixture& f) { k.publicExponent = f.e == 3 ? 65537 : 3; }, false},
    // The same key with its primes named the other way round.
    {"p and q swapped with their CRT numbers",
     [](RsaKeyParts& k, const KeyFixture& f) {
         std::swap(k.prime1, k.prime2);
         std::swap(k.exponent1, k.exponent2);
         k.coefficient = Hex(f.pInvModQ);
     },
     true},
    {"p and q swapped alone",
     [](RsaKeyParts& k, const KeyFixture&) { std::swap(k.prime1, k.prime2); }, false},
    {"zero bytes in front of every number",
     [](RsaKeyParts& k, const KeyFixture&) {
         for (ByteString* number : {&k.modulus, &k.privateExponent, &k.prime1, &k.prime2,
                                    &k.exponent1, &k.exponent2, &k.coefficient}) {
             *number = WithZeroBytesInFront(*number);
         }
     },
     true},
};

TEST(PrivateNumbersConsistent, RealKeysAndEveryNumberChanged) {
    for (const KeyFixture& key : kKeys) {
        for (const Change& change : kChanges) {
            RsaKeyParts parts = PartsOf(key);
            change.apply(parts, key);
            EXPECT_EQ(PrivateNumbersConsistent(parts), change.consistent)
                << key.name << ": " << change.name;
        }
    }
}

// Toy numbers, each set consistent in every rule but the one its name gives: the rule that
// stands alone between it and an import.
TEST(PrivateNumbersConsistent, EachRuleOnItsOwn) {
    struct Case {
        const char* name;
        std::uint32_t e;
        int n, d, p, q, dP, dQ, qInv;
        bool consistent;
    };
    const Case cases[] = {
        // lambda = lcm(10, 6) = 30; 7 * 13 = 91 = 1 (mod 30).
        {"a key of two one-byte primes", 7, 77, 13, 11, 7, 3, 1, 8, true},
        {"d + lambda, still below n", 7, 77, 43, 11, 7, 3, 1, 8, true},
        // 4 * 7: every congruence holds, with p - 1 = 3 odd.
        {"an even p", 5, 28, 5, 4, 7, 2, 5, 3, false},
        // With e = 1 every congruence holds with 1s.
        {"e = 1", 1, 77, 1, 11, 7, 1, 1, 8, false},
        {"d + lambda, not below n", 7, 77, 103, 11, 7, 3, 1, 8, false},
        {"dP above p - 1 by p - 1", 7, 77, 13, 11, 7, 13, 1, 8, false},
        {"qInv above p by p", 7, 77, 13, 11, 7, 3, 1, 19, false},
    };
    for (const Case& c : cases) {
        const auto byte = [](int value) { return Bytes({value}); };
        RsaKeyParts parts;
        parts.publicExponent = c.e;
        parts.modulus = byte(c.n);
        parts.privateExponent = byte(c.d);
        parts.prime1 = byte(c.p);
        parts.prime2 = byte(c.q);
        parts.exponent1 = byte(c.dP);
        parts.exponent2 = byte(c.dQ);
        parts.coefficient = byte(c.qInv);
        EXPECT_EQ(PrivateNumbersConsistent(parts), c.consistent) << c.name;
    }
}

}  // namespace
}  // namespace qarvex
