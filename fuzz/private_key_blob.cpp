// ParsePrivateKeyBlob on any bytes. A blob that parses is rebuilt byte for byte from its
// numbers; its PEM has the layout key export promises, OpenSSL reads the same numbers from it,
// and importing that PEM gives the blob back.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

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

// OpenSSL's reading of the RSAPrivateKey DER.
void CheckWithOpenSsl(ByteView der, const RsaKeyParts& parts) {
    const unsigned char* p = der.data();
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    FUZZ_CHECK(rsa != nullptr && p == der.data() + der.size());
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    const BIGNUM* p1 = nullptr;
    const BIGNUM* p2 = nullptr;
    const BIGNUM* e1 = nullptr;
    const BIGNUM* e2 = nullptr;
    const BIGNUM* c = nullptr;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p1, &p2);
    RSA_get0_crt_params(rsa, &e1, &e2, &c);
    FUZZ_CHECK(BN_get_word(e) == parts.publicExponent && BN_num_bits(e) <= 32);
    const BIGNUM* theirs[] = {n, d, p1, p2, e1, e2, c};
    const auto ours = Numbers(parts);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        FUZZ_CHECK(!BN_is_negative(theirs[i]));
        FUZZ_CHECK(Equal(fuzz::Magnitude(theirs[i]), Significant(*ours[i])));
    }
    RSA_free(rsa);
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
    FUZZ_CHECK(width % 2 == 0 && 20 + width / 2 * 9 == blob.size());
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
