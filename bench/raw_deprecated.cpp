// The private key built through the RSA object, as OpenSSL 1.1 programs did: the reference for
// what the provider API costs on top. RSA_new and RSA_set0_* are deprecated since OpenSSL 3.0;
// this file alone of the benchmark declares them (the library never does).
#undef OPENSSL_NO_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "raw_imports.h"

namespace rawssl {

EVP_PKEY* PrivateByDeprecatedChecked(std::string_view pem) {
    const std::vector<unsigned char> der = PemToDer(pem);
    PrivateNumbers numbers;
    if (!ReadPrivateNumbers(der, numbers) || !NumbersConsistent(numbers)) {
        return nullptr;
    }
    RSA* rsa = RSA_new();
    EVP_PKEY* key = EVP_PKEY_new();
    auto& [n, e, d, p, q, dP, dQ, qInv] = numbers.all;
    if (rsa == nullptr || key == nullptr || RSA_set0_key(rsa, n, e, d) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    n = e = d = nullptr;  // owned by rsa now
    if (RSA_set0_factors(rsa, p, q) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    p = q = nullptr;
    if (RSA_set0_crt_params(rsa, dP, dQ, qInv) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    dP = dQ = qInv = nullptr;
    if (EVP_PKEY_assign_RSA(key, rsa) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace rawssl
