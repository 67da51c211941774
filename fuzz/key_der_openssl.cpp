// Any DER bytes against OpenSSL's own decoders: whatever OpenSSL accepts as an RSA key in one of
// the four forms, written in DER as OpenSSL writes it (minimal integers, definite lengths), with
// positive non-zero numbers and an exponent of at most 32 bits, the library's parsers accept
// too, with the same numbers, whether armored or bare Base64. The same bytes are also read as a
// list of numbers that OpenSSL writes in all four forms, which reaches every integer and length
// edge (sign bytes, lengths around 127, 128, 255 and 256) without a valid DER input.
//
// The oracle is OpenSSL's RSA object codecs (d2i_RSAPublicKey, i2d_RSAPrivateKey, ...), which
// OpenSSL 3.0 deprecated but still ships; the library itself builds without them, so this one
// peer asks for them back.
#undef OPENSSL_NO_DEPRECATED
#undef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10101000L
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "blob_check.h"
#include "codec/base64.h"
#include "codec/pem.h"
#include "keyimport/key_import.h"

using namespace qarvex;
using qarvex::fuzz::Equal;

namespace {

struct Free {
    void operator()(RSA* p) const { RSA_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// True when encode(object) gives exactly the bytes: OpenSSL's own DER for what it read.
template <typename T, typename Encode>
bool Canonical(const T* object, Encode encode, ByteView der) {
    unsigned char* out = nullptr;
    const int length = encode(object, &out);
    const Owned<unsigned char> owned(out);
    return length > 0 && Equal(ByteView(out, static_cast<std::size_t>(length)), der);
}

bool Usable(const BIGNUM* number) {
    return number != nullptr && !BN_is_negative(number) && !BN_is_zero(number);
}

// The version INTEGER at the start of the outer SEQUENCE's content is written in three bytes,
// which is how the private key parser tells the two forms apart.
bool ShortVersion(ByteView der) {
    if (der.size() < 2) {
        return false;
    }
    std::size_t header = 2;
    if (der[1] == 0x81) {
        header = 3;
    } else if (der[1] == 0x82) {
        header = 4;
    } else if (der[1] > 0x82) {
        return false;
    }
    return der.size() >= header + 3 && der[header] == 0x02 && der[header + 1] == 0x01;
}

// The public numbers OpenSSL found, if the oracle applies to them.
bool PublicNumbers(const RSA* rsa, std::uint32_t& exponent, ByteString& modulus) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(rsa, &n, &e, nullptr);
    if (!Usable(n) || !Usable(e) || BN_num_bits(e) > 32) {
        return false;
    }
    exponent = static_cast<std::uint32_t>(BN_get_word(e));
    modulus = fuzz::Magnitude(n);
    return true;
}

void ExpectPublic(ByteView der, std::string_view label, const RSA* rsa) {
    std::uint32_t exponent = 0;
    ByteString modulus;
    if (!PublicNumbers(rsa, exponent, modulus)) {
        return;
    }
    for (const ByteString& text : {fuzz::Armor(der, label), Base64Encode(der)}) {
        std::uint32_t ourExponent = 0;
        ByteString ourModulus;
        FUZZ_CHECK(ParsePublicKeyPem(text, ourExponent, ourModulus));
        FUZZ_CHECK(ourExponent == exponent);
        FUZZ_CHECK(Equal(ourModulus, modulus));
    }
}

void ExpectPrivate(ByteView der, std::string_view label, const RSA* rsa) {
    RsaKeyParts expected;
    if (!ShortVersion(der) || !PublicNumbers(rsa, expected.publicExponent, expected.modulus)) {
        return;
    }
    const BIGNUM* d = nullptr;
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* dP = nullptr;
    const BIGNUM* dQ = nullptr;
    const BIGNUM* qInv = nullptr;
    RSA_get0_key(rsa, nullptr, nullptr, &d);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dP, &dQ, &qInv);
    if (!Usable(d) || !Usable(p) || !Usable(q) || !Usable(dP) || !Usable(dQ) || !Usable(qInv)) {
        return;
    }
    for (const ByteString& text : {fuzz::Armor(der, label), Base64Encode(der)}) {
        RsaKeyParts ours;
        FUZZ_CHECK(ParsePrivateKeyPem(text, ours));
        FUZZ_CHECK(ours.publicExponent == expected.publicExponent);
        FUZZ_CHECK(Equal(ours.modulus, expected.modulus));
        FUZZ_CHECK(Equal(ours.privateExponent, fuzz::Magnitude(d)));
        FUZZ_CHECK(Equal(ours.prime1, fuzz::Magnitude(p)));
        FUZZ_CHECK(Equal(ours.prime2, fuzz::Magnitude(q)));
        FUZZ_CHECK(Equal(ours.exponent1, fuzz::Magnitude(dP)));
        FUZZ_CHECK(Equal(ours.exponent2, fuzz::Magnitude(dQ)));
        FUZZ_CHECK(Equal(ours.coefficient, fuzz::Magnitude(qInv)));
    }
}

int EncodeRsaPublicKey(const RSA* rsa, unsigned char** out) {
    return i2d_RSAPublicKey(rsa, out);
}
int EncodeRsaPrivateKey(const RSA* rsa, unsigned char** out) {
    return i2d_RSAPrivateKey(rsa, out);
}
int EncodePubkey(const EVP_PKEY* key, unsigned char** out) {
    return i2d_PUBKEY(key, out);
}
int EncodePkcs8(const PKCS8_PRIV_KEY_INFO* info, unsigned char** out) {
    return i2d_PKCS8_PRIV_KEY_INFO(info, out);
}

// Up to eight numbers from the bytes: each a two-byte length (at most 600) and that many bytes.
BIGNUM* NextNumber(ByteView& bytes) {
    if (bytes.size() < 2) {
        return BN_new();
    }
    const std::size_t wanted = (std::size_t{bytes[0]} << 8 | bytes[1]) % 601;
    const std::size_t length = std::min(wanted, bytes.size() - 2);
    BIGNUM* number = BN_bin2bn(bytes.data() + 2, static_cast<int>(length), nullptr);
    bytes = bytes.subspan(2 + length);
    return number;
}

void CheckWrittenByOpenSsl(ByteView bytes) {
    if (bytes.size() < 4) {
        return;
    }
    BIGNUM* e = BN_new();
    BN_set_word(e, fuzz::ReadLe32(bytes, 0));
    bytes = bytes.subspan(4);
    BIGNUM* n = NextNumber(bytes);
    BIGNUM* d = NextNumber(bytes);
    BIGNUM* p = NextNumber(bytes);
    BIGNUM* q = NextNumber(bytes);
    BIGNUM* dP = NextNumber(bytes);
    BIGNUM* dQ = NextNumber(bytes);
    BIGNUM* qInv = NextNumber(bytes);
    Owned<RSA> rsa(RSA_new());
    if (RSA_set0_key(rsa.get(), n, e, d) != 1 || RSA_set0_factors(rsa.get(), p, q) != 1 ||
        RSA_set0_crt_params(rsa.get(), dP, dQ, qInv) != 1) {
        std::abort();  // only null arguments are refused
    }

    const auto write = [&](auto encode, const auto* object) {
        unsigned char* out = nullptr;
        const int length = encode(object, &out);
        ByteString der;
        if (length > 0) {
            der.assign(out, out + length);
        }
        OPENSSL_free(out);
        return der;
    };
    if (const ByteString der = write(EncodeRsaPublicKey, rsa.get()); !der.empty()) {
        ExpectPublic(der, "RSA PUBLIC KEY", rsa.get());
    }
    if (const ByteString der = write(i2d_RSA_PUBKEY, rsa.get()); !der.empty()) {
        ExpectPublic(der, "PUBLIC KEY", rsa.get());
    }
    const ByteString pkcs1 = write(EncodeRsaPrivateKey, rsa.get());
    if (!pkcs1.empty()) {
        ExpectPrivate(pkcs1, "RSA PRIVATE KEY", rsa.get());
    }
    Owned<EVP_PKEY> key(EVP_PKEY_new());
    if (!pkcs1.empty() && key && EVP_PKEY_set1_RSA(key.get(), rsa.get()) == 1) {
        if (const Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get())); info) {
            if (const ByteString der = write(EncodePkcs8, info.get()); !der.empty()) {
                ExpectPrivate(der, "PRIVATE KEY", rsa.get());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView der = fuzz::Input(data, size);
    const long length = static_cast<long>(size);

    const unsigned char* p = data;
    if (const Owned<RSA> rsa(d2i_RSAPublicKey(nullptr, &p, length));
        rsa && Canonical(rsa.get(), EncodeRsaPublicKey, der)) {
        ExpectPublic(der, "RSA PUBLIC KEY", rsa.get());
    }

    p = data;
    if (const Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, length));
        key && EVP_PKEY_get0_RSA(key.get()) != nullptr && Canonical(key.get(), EncodePubkey, der)) {
        ExpectPublic(der, "PUBLIC KEY", EVP_PKEY_get0_RSA(key.get()));
    }

    p = data;
    if (const Owned<RSA> rsa(d2i_RSAPrivateKey(nullptr, &p, length));
        rsa && Canonical(rsa.get(), EncodeRsaPrivateKey, der)) {
        ExpectPrivate(der, "RSA PRIVATE KEY", rsa.get());
    }

    p = data;
    if (const Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        info && Canonical(info.get(), EncodePkcs8, der)) {
        const unsigned char* inner = nullptr;
        int innerLength = 0;
        if (PKCS8_pkey_get0(nullptr, &inner, &innerLength, nullptr, info.get()) == 1 &&
            inner != nullptr && innerLength > 0) {
            const ByteView innerDer(inner, static_cast<std::size_t>(innerLength));
            const unsigned char* q = inner;
            if (const Owned<RSA> rsa(d2i_RSAPrivateKey(nullptr, &q, innerLength));
                rsa && Canonical(rsa.get(), EncodeRsaPrivateKey, innerDer)) {
                ExpectPrivate(innerDer, "RSA PRIVATE KEY", rsa.get());
                ExpectPrivate(der, "PRIVATE KEY", rsa.get());
            }
        }
    }
    CheckWrittenByOpenSsl(der);
    ERR_clear_error();
    return 0;
}
