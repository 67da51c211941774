// ParsePublicKeyBlob on any bytes. A blob that parses is rebuilt byte for byte from its numbers;
// its PEM has the layout key export promises, OpenSSL reads the same numbers from it, and
// importing that PEM gives the blob back.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "blob_check.h"
#include "codec/pem.h"
#include "keygen/key_export.h"
#include "keyimport/key_import.h"
#include "keys/key_blob.h"

using namespace qarvex;
using qarvex::fuzz::Equal;
using qarvex::fuzz::Significant;

namespace {

// OpenSSL's reading of the SubjectPublicKeyInfo DER.
void CheckWithOpenSsl(ByteView der, std::uint32_t exponent, ByteView modulus) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    FUZZ_CHECK(key != nullptr && p == der.data() + der.size());
    FUZZ_CHECK(EVP_PKEY_is_a(key, "RSA") == 1);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
               EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1);
    FUZZ_CHECK(BN_get_word(e) == exponent && BN_num_bits(e) <= 32);
    FUZZ_CHECK(Equal(fuzz::Magnitude(n), Significant(modulus)));
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView blob = fuzz::Input(data, size);
    std::uint32_t exponent = 0xDEADBEEF;
    ByteString modulus = {0xEE};
    const ByteString pem = PublicKeyBlobToPem(blob);
    if (!ParsePublicKeyBlob(blob, exponent, modulus)) {
        FUZZ_CHECK(exponent == 0 && modulus.empty());
        FUZZ_CHECK(pem.empty());
        return 0;
    }
    FUZZ_CHECK(modulus.size() + 20 == blob.size());
    const ByteString rebuilt = BuildPublicKeyBlob(exponent, modulus);
    fuzz::CheckRebuilt(blob, rebuilt);

    if (exponent == 0) {
        FUZZ_CHECK(pem.empty());
        return 0;
    }
    fuzz::CheckPemLayout(pem, "PUBLIC KEY");
    const ByteString der = ReadPemArmor(pem);
    std::uint32_t backExponent = 0;
    ByteString backModulus;
    const bool backOk = ParsePublicKeyPem(pem, backExponent, backModulus);
    // A modulus of value 0 becomes the INTEGER 0, which no parser takes as a modulus.
    FUZZ_CHECK(backOk == !Significant(modulus).empty());
    if (!backOk) {
        return 0;
    }
    FUZZ_CHECK(backExponent == exponent && Equal(backModulus, Significant(modulus)));
    CheckWithOpenSsl(der, exponent, modulus);
    if (modulus[0] != 0 && fuzz::CanonicalHeader(blob)) {
        FUZZ_CHECK(Equal(PublicKeyPemToBlob(pem), blob));
    }
    return 0;
}
