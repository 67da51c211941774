// ParsePrivateKeyBlob on any bytes. A blob that parses is rebuilt byte for byte from its
// numbers; its PEM has the layout key export promises, OpenSSL reads the same numbers from it,
// and importing that PEM gives the blob back.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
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

std::array<const ByteString*, 7> Numbers(const RsaKeyParts& parts) {
    return {&parts.modulus,   &parts.privateExponent, &parts.prime1,     &parts.prime2,
            &parts.exponent1, &parts.exponent2,       &parts.coefficient};
}

// The number `name` of an OpenSSL key; aborts the run when it is missing.
BIGNUM* NumberOf(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key, name, &number) == 1);
    return number;
}

// OpenSSL's reading of the RSAPrivateKey DER.
void CheckWithOpenSsl(ByteView der, const RsaKeyParts& parts) {
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    FUZZ_CHECK(key != nullptr && p == der.data() + der.size());
    BIGNUM* e = NumberOf(key, OSSL_PKEY_PARAM_RSA_E);
    FUZZ_CHECK(BN_get_word(e) == parts.publicExponent && BN_num_bits(e) <= 32);
    BN_free(e);
    const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,           OSSL_PKEY_PARAM_RSA_D,
                                 OSSL_PKEY_PARAM_RSA_FACTOR1,     OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT1,   OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const auto ours = Numbers(parts);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        BIGNUM* theirs = NumberOf(key, names[i]);
        FUZZ_CHECK(!BN_is_negative(theirs));
        FUZZ_CHECK(Equal(fuzz::Magnitude(theirs), Significant(*ours[i])));
        BN_clear_free(theirs);
    }
    EVP_PKEY_free(key);
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView blob = fuzz::Input(data, size);
    RsaKeyParts parts;
    parts.publicExponent = 0xDEADBEEF;
    parts.coefficient = {0xEE};
    const ByteString pem = PrivateKeyBlobToPem(blob);
    if (!ParsePrivateKeyBlob(blob, parts)) {
        FUZZ_CHECK(parts.publicExponent == 0);
        for (const ByteString* number : Numbers(parts)) {
            FUZZ_CHECK(number->empty());
        }
        FUZZ_CHECK(pem.empty());
        return 0;
    }
    const std::size_t width = parts.modulus.size();
    // The five prime-related fields are half the modulus width, rounded up.
    const std::size_t half = (width + 1) / 2;
    FUZZ_CHECK(20 + 2 * width + 5 * half == blob.size());
    FUZZ_CHECK(parts.privateExponent.size() == width && parts.prime1.size() == half &&
               parts.coefficient.size() == half);
    fuzz::CheckRebuilt(blob, BuildPrivateKeyBlob(parts));

    if (parts.publicExponent == 0) {
        FUZZ_CHECK(pem.empty());
        return 0;
    }
    fuzz::CheckPemLayout(pem, "RSA PRIVATE KEY");
    const ByteString der = ReadPemArmor(pem);
    CheckWithOpenSsl(der, parts);

    bool allNonZero = true;
    for (const ByteString* number : Numbers(parts)) {
        allNonZero = allNonZero && !Significant(*number).empty();
    }
    RsaKeyParts back;
    // A number of value 0 becomes the INTEGER 0, which the parser refuses.
    FUZZ_CHECK(ParsePrivateKeyPem(pem, back) == allNonZero);
    if (allNonZero && parts.modulus[0] != 0 && fuzz::CanonicalHeader(blob)) {
        FUZZ_CHECK(Equal(PrivateKeyPemToBlob(pem), blob));
    }
    return 0;
}
