// The core's check of a private key's numbers (PrivateNumbersConsistent) against OpenSSL's own
// checks of the same numbers: a key built by EVP_PKEY_fromdata and passed by
// EVP_PKEY_private_check, EVP_PKEY_pairwise_check and EVP_PKEY_public_check (in the default
// provider: n odd, no factor below 752 and no prime power; e odd and above 1; 0 < d < n;
// p and q prime; n = p * q; e * d = 1 mod lcm(p - 1, q - 1); dP = d mod (p - 1),
// dQ = d mod (q - 1), qInv = q^-1 mod p).
//
// Input: one byte choosing a valid key (consistency_keys.h), then changes of four bytes each:
// the number (n, e, d, p, q, dP, dQ, qInv), what to do, a position and a value. Changes flip
// and set bytes, add and remove bytes (leading zero bytes too), add small amounts or multiples
// of the modulus a number lives in (d + k * lambda, dP + k * (p - 1), qInv + k * p), set small
// values, and swap p and q with or without their CRT numbers and coefficient.
//
// The verdicts must agree, but where the two rules differ by design:
// - OpenSSL tests p and q for primality and n for small factors; the core makes no such test
//   (no private operation, and a primality test is no cheaper). A key whose numbers agree but
//   whose p or q is not a prime, or is below 752, is taken by the core alone.
// - The core holds e in 32 bits, as the key parsers do: a wider e (e + k * lambda) that OpenSSL
//   takes is refused.
// d + lambda, and any d below n that is e's inverse modulo p - 1 and q - 1, is taken by both;
// d not below n, dP not below p - 1 and qInv not below p are refused by both.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "consistency_keys.h"
#include "fuzz_check.h"
#include "keyimport/key_import.h"
#include "keys/key_consistency.h"

using namespace qarvex;

namespace {

struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// n, e, d, p, q, dP, dQ, qInv: big-endian, any length, leading zero bytes allowed.
using Numbers = std::array<ByteString, 8>;
enum Index { kN, kE, kD, kP, kQ, kDP, kDQ, kQInv };

Bn ToBn(const ByteString& bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

ByteString FromBn(const BIGNUM* number) {
    ByteString bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

struct Key {
    Numbers numbers;
    Bn lambda;
};

Key LoadKey(const char* pem) {
    RsaKeyParts parts;
    FUZZ_CHECK(ParsePrivateKeyPem(AsBytes(pem), parts));
    Key key;
    const std::uint32_t e = parts.publicExponent;
    key.numbers = {
        parts.modulus,
        ByteString{static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
                   static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)},
        parts.privateExponent,
        parts.prime1,
        parts.prime2,
        parts.exponent1,
        parts.exponent2,
        parts.coefficient};
    BN_CTX* ctx = BN_CTX_new();
    const Bn pMinus1 = ToBn(parts.prime1);
    const Bn qMinus1 = ToBn(parts.prime2);
    const Bn gcd(BN_new());
    key.lambda.reset(BN_new());
    FUZZ_CHECK(BN_sub_word(pMinus1.get(), 1) && BN_sub_word(qMinus1.get(), 1) &&
               BN_gcd(gcd.get(), pMinus1.get(), qMinus1.get(), ctx) &&
               BN_mul(key.lambda.get(), pMinus1.get(), qMinus1.get(), ctx) &&
               BN_div(key.lambda.get(), nullptr, key.lambda.get(), gcd.get(), ctx));
    BN_CTX_free(ctx);
    return key;
}

const std::vector<Key>& Keys() {
    static const std::vector<Key>* keys = [] {
        auto* all = new std::vector<Key>();
        for (const char* pem : fuzz::kConsistencyKeys) {
            all->push_back(LoadKey(pem));
        }
        return all;
    }();
    return *keys;
}

// number + k * step, or false when that is negative.
bool AddMultiple(ByteString& number, int k, const BIGNUM* step, BN_CTX* ctx) {
    const Bn value = ToBn(number);
    const Bn amount(BN_dup(step));
    const Bn factor(BN_new());
    FUZZ_CHECK(BN_set_word(factor.get(), static_cast<BN_ULONG>(k < 0 ? -k : k)) &&
               BN_mul(amount.get(), amount.get(), factor.get(), ctx));
    BN_set_negative(amount.get(), k < 0);
    FUZZ_CHECK(BN_add(value.get(), value.get(), amount.get()));
    if (BN_is_negative(value.get())) {
        return false;
    }
    number = FromBn(value.get());
    return true;
}

void Change(Numbers& numbers, const Key& key, const std::uint8_t* op, BN_CTX* ctx) {
    const int which = op[0] % 8;
    ByteString& number = numbers[static_cast<std::size_t>(which)];
    const std::size_t position = op[2];
    const std::uint8_t value = op[3];
    // Numbers stay below twice the modulus's length: OpenSSL's primality tests of longer ones
    // would only slow the target down.
    const std::size_t longest = 2 * key.numbers[kN].size() + 8;
    switch (op[1] % 11) {
        case 0:  // flip bits of one byte
            if (!number.empty()) {
                number[position % number.size()] ^= value == 0 ? 1 : value;
            }
            break;
        case 1:  // set one byte
            if (!number.empty()) {
                number[position % number.size()] = value;
            }
            break;
        case 2:  // add a byte
            if (number.size() < longest) {
                number.insert(
                    number.begin() + static_cast<std::ptrdiff_t>(position % (number.size() + 1)),
                    value);
            }
            break;
        case 3:  // remove a byte
            if (!number.empty()) {
                number.erase(number.begin() +
                             static_cast<std::ptrdiff_t>(position % number.size()));
            }
            break;
        case 4: {  // add -128 .. 127
            const Bn one(BN_new());
            FUZZ_CHECK(BN_one(one.get()));
            AddMultiple(number, static_cast<int>(value) - 128, one.get(), ctx);
            break;
        }
        case 5: {  // add -2 .. 2 times the modulus the number lives in
            Bn step(BN_new());
            switch (which) {
                case kD:
                case kE:
                    step.reset(BN_dup(key.lambda.get()));
                    break;
                case kDP:
                case kQInv:
                    step = ToBn(numbers[kP]);
                    FUZZ_CHECK(which == kQInv || BN_sub_word(step.get(), 1));
                    break;
                case kDQ:
                    step = ToBn(numbers[kQ]);
                    FUZZ_CHECK(BN_sub_word(step.get(), 1));
                    break;
                default:
                    FUZZ_CHECK(BN_set_word(step.get(), 2));
            }
            const int k = value % 5 - 2;
            if (!BN_is_negative(step.get()) && k != 0) {
                AddMultiple(number, k, step.get(), ctx);
            }
            break;
        }
        case 6:  // a small value
            number = ByteString{value};
            break;
        case 7: {  // p and q swapped, with their CRT numbers and coefficient or without
            std::swap(numbers[kP], numbers[kQ]);
            if (value & 1) {
                std::swap(numbers[kDP], numbers[kDQ]);
            }
            if (value & 2) {
                const Bn inverse(BN_new());
                if (BN_mod_inverse(inverse.get(), ToBn(numbers[kQ]).get(), ToBn(numbers[kP]).get(),
                                   ctx) != nullptr) {
                    numbers[kQInv] = FromBn(inverse.get());
                }
            }
            break;
        }
        case 8:  // drop the last bytes
            number.resize(number.size() - std::min<std::size_t>(number.size(), value % 4 + 1));
            break;
        case 9:  // zero bytes in front: the same value
            if (number.size() < longest) {
                number.insert(number.begin(), value % 4 + 1, 0x00);
            }
            break;
        default:  // another number of the key in its place
            number = numbers[value % 8];
            break;
    }
}

bool OpensslAccepts(const Numbers& numbers) {
    static const char* const kNames[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<Bn> values;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    FUZZ_CHECK(build != nullptr);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        values.push_back(ToBn(numbers[i]));
        FUZZ_CHECK(OSSL_PARAM_BLD_push_BN(build, kNames[i], values.back().get()));
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    OSSL_PARAM_BLD_free(build);
    FUZZ_CHECK(params != nullptr);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    FUZZ_CHECK(fromData != nullptr && EVP_PKEY_fromdata_init(fromData) == 1);
    bool accepted = EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    if (accepted) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        FUZZ_CHECK(check != nullptr);
        // Cheapest first: the pairwise check starts with primality tests of p and q, the
        // public check with one of n.
        accepted = EVP_PKEY_private_check(check) == 1 && EVP_PKEY_pairwise_check(check) == 1 &&
                   EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    EVP_PKEY_free(key);
    ERR_clear_error();
    return accepted;
}

// Whether a number is a prime of at least 752: what OpenSSL asks of p and q, and the core not.
bool LargePrime(const ByteString& number, BN_CTX* ctx) {
    const Bn value = ToBn(number);
    return BN_cmp(value.get(), ToBn(ByteString{0x02, 0xF0}).get()) >= 0 &&
           BN_check_prime(value.get(), ctx, nullptr) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Key& key = Keys()[data[0] % Keys().size()];
    Numbers numbers = key.numbers;
    BN_CTX* ctx = BN_CTX_new();
    for (std::size_t at = 1; at + 4 <= size && at <= 1 + 4 * 8; at += 4) {
        Change(numbers, key, data + at, ctx);
    }

    RsaKeyParts parts;
    const ByteView e = fuzz::Significant(numbers[kE]);
    for (const std::uint8_t byte : e) {
        parts.publicExponent = parts.publicExponent << 8 | byte;
    }
    const bool wideExponent = e.size() > 4;
    if (wideExponent) {
        parts.publicExponent = 0;  // what the key parsers make of it
    }
    parts.modulus = numbers[kN];
    parts.privateExponent = numbers[kD];
    parts.prime1 = numbers[kP];
    parts.prime2 = numbers[kQ];
    parts.exponent1 = numbers[kDP];
    parts.exponent2 = numbers[kDQ];
    parts.coefficient = numbers[kQInv];
    const bool ours = PrivateNumbersConsistent(parts);
    const bool theirs = OpensslAccepts(numbers);

    if (ours != theirs) {
        const bool byDesign =
            (ours && !theirs && (!LargePrime(numbers[kP], ctx) || !LargePrime(numbers[kQ], ctx))) ||
            (!ours && theirs && wideExponent);
        if (!byDesign) {
            std::fprintf(stderr, "the core %s a key that OpenSSL %s\n", ours ? "takes" : "refuses",
                         theirs ? "takes" : "refuses");
            FUZZ_CHECK(ours == theirs);
        }
    }
    BN_CTX_free(ctx);
    return 0;
}
