// Raw OpenSSL importing the benchmark's keys, by each path a host without qarvex could take.
//
// The private imports do the same work as rsa_SetPiKey: the key is read and built, and its
// numbers pass the same consistency checks before it is accepted (p·q = n, 0 < d < n,
// dP < p−1, dQ < q−1, qInv < p, e·dP ≡ 1 mod (p−1), e·dQ ≡ 1 mod (q−1), e·d ≡ 1 mod (p−1)
// and mod (q−1), q·qInv ≡ 1 mod p), by libcrypto's BN arithmetic (the library's own check runs
// in constant time; this one need not). Each returns null when the key is refused.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <string_view>
#include <vector>

namespace rawssl {

// The DER inside PEM armor (or bare Base64), decoded by EVP_DecodeUpdate.
std::vector<unsigned char> PemToDer(std::string_view pem);

// The eight numbers of an RSAPrivateKey, in its order: n, e, d, p, q, dP, dQ, qInv.
struct PrivateNumbers {
    PrivateNumbers() = default;
    PrivateNumbers(const PrivateNumbers&) = delete;
    PrivateNumbers& operator=(const PrivateNumbers&) = delete;
    ~PrivateNumbers() {
        for (BIGNUM* number : all) {
            BN_clear_free(number);
        }
    }
    std::array<BIGNUM*, 8> all{};
};

// Reads the numbers of a PKCS #1 RSAPrivateKey with ASN1_get_object and BN_bin2bn.
bool ReadPrivateNumbers(const std::vector<unsigned char>& der, PrivateNumbers& numbers);
// The library's consistency checks, by the same BN arithmetic.
bool NumbersConsistent(const PrivateNumbers& numbers);

// Bare parses, without checks: the keys the operations' comparators run on.
EVP_PKEY* PublicByD2i(std::string_view pem);
EVP_PKEY* PrivateByD2i(std::string_view pem);
// The public key's DER read by hand and built by EVP_PKEY_fromdata (a context reused).
EVP_PKEY* PublicByFromdata(std::string_view pem);

// The same work as rsa_SetPiKey, by three paths:
//   d2i:        d2i_PrivateKey, the numbers read back with EVP_PKEY_get_bn_param, checked
//   fromdata:   the numbers read from the DER, checked, built by EVP_PKEY_fromdata (a context
//               reused)
//   deprecated: the numbers read from the DER, checked, built by RSA_new and RSA_set0_*
//               (deprecated since OpenSSL 3.0; built in the benchmark only)
EVP_PKEY* PrivateByD2iChecked(std::string_view pem);
EVP_PKEY* PrivateByFromdataChecked(std::string_view pem);
EVP_PKEY* PrivateByDeprecatedChecked(std::string_view pem);

}  // namespace rawssl
