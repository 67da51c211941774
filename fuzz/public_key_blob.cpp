// ParsePublicKeyBlob on any bytes. A blob that parses is rebuilt byte for byte from its numbers;
// its PEM has the layout key export promises, OpenSSL reads the same numbers from it, and
// importing that PEM gives the blob back.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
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
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    FUZZ_CHECK(rsa != nullptr);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    FUZZ_CHECK(BN_get_word(e) == exponent && BN_num_bits(e) <= 32);
    FUZZ_CHECK(Equal(fuzz::Magnitude(n), Significant(modulus)));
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
