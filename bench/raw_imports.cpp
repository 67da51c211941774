/*
 * Imports RSA keys from PEM into OpenSSL EVP_PKEY objects by two kinds of route: OpenSSL's own d2i
 * parsers, or a walk of the DER by hand that pulls the integers out as BIGNUMs and hands them to
 * EVP_PKEY_fromdata. Every route starts with PemToDer. Der and Next step through the encoding one
 * element at a time, NextNumber turns an INTEGER into a BIGNUM, and NativeNumbers lays numbers out
 * in host byte order for OSSL_PARAM. The checked private routes pass all eight numbers through
 * NumbersConsistent before a key is returned. FromData keeps one fromdata context per thread, set
 * up on its first use and reused by later calls.
 */
#include "raw_imports.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstddef>

namespace rawssl {
namespace {

// A window on DER bytes not yet read.
struct Der {
    // Next byte to read; Next moves it past each element it accepts.
    const unsigned char* at = nullptr;
    // Bytes left from `at`; ASN1_get_object gets it as its bound, so an element whose length runs
    // past it is refused.
    long left = 0;
};

// The content of the next element of `der`, which must be universal `tag`; moves past it.
bool Next(Der& der, int tag, Der& content) {
    // Kept so that the header and content bytes consumed together can be taken off `left`.
    const unsigned char* start = der.at;
    const unsigned char* p = der.at;
    long length = 0;
    int found = 0;
    int cls = 0;
    // Bit 0x80 of the result marks a parse error, including a length beyond der.left. A different
    // tag or a non-universal class also fails, and in every failing case `der` is left unchanged.
    if ((ASN1_get_object(&p, &length, &found, &cls, der.left) & 0x80) != 0 || found != tag ||
        cls != V_ASN1_UNIVERSAL) {
        return false;
    }
    // `content` spans only the element's value, after its tag and length bytes.
    content = {p, length};
    der.at = p + length;
    // Example: INTEGER 02 01 05 has a 2-byte header and 1 content byte, so `at` moves 3 bytes and
    // `left` drops by 3.
    der.left -= static_cast<long>(der.at - start);
    return true;
}

// Reads the next element as an INTEGER and turns its content bytes, read big-endian and unsigned,
// into a new BIGNUM owned by the caller. It returns null when the element is not an INTEGER. A
// leading 00 byte, as DER puts before a high first byte, adds nothing to the value.
BIGNUM* NextNumber(Der& der) {
    Der content;
    return Next(der, V_ASN1_INTEGER, content)
               ? BN_bin2bn(content.at, static_cast<int>(content.left), nullptr)
               : nullptr;
}

// EVP_PKEY_fromdata through one context per thread, set up once.
EVP_PKEY* FromData(int selection, OSSL_PARAM* params) {
    struct Context {
        // Members initialize in declaration order, so `ready` sees the finished ctx.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        bool ready = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1;
        ~Context() { EVP_PKEY_CTX_free(ctx); }
    };
    // Built on the first call in each thread and freed when that thread ends; each thread has its
    // own context, so reusing it needs no lock.
    thread_local Context context;
    EVP_PKEY* key = nullptr;
    // `ready` is computed once, so after a failed setup every later call on that thread returns
    // null.
    if (!context.ready || EVP_PKEY_fromdata(context.ctx, &key, selection, params) != 1) {
        return nullptr;
    }
    // The caller owns the new key.
    return key;
}

// OSSL_PARAM numbers are unsigned in the host's byte order: the numbers written so into one
// buffer, wiped when it goes.
class NativeNumbers {
  public:
    // The caller sizes the buffer for every number it will write. PublicByFromdata passes the
    // exact sum of the byte lengths, and PrivateByFromdataChecked passes the DER size, which is
    // larger because DER adds headers.
    explicit NativeNumbers(std::size_t capacity) : bytes_(capacity) {}
    // Not copyable: the OSSL_PARAMs that Number returns point into bytes_, so this object must
    // outlive their use.
    NativeNumbers(const NativeNumbers&) = delete;
    NativeNumbers& operator=(const NativeNumbers&) = delete;
    // Wipes the key material before the vector releases its memory.
    ~NativeNumbers() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    OSSL_PARAM Number(const char* name, const BIGNUM* number) {
        // The minimal byte length, so each parameter carries no padding.
        const int size = BN_num_bytes(number);
        unsigned char* at = bytes_.data() + used_;
        BN_bn2nativepad(number, at, size);
        used_ += static_cast<std::size_t>(size);
        // The parameter points at the slice just written. The next call appends after it, so
        // earlier slices stay in place.
        return OSSL_PARAM_construct_BN(name, at, static_cast<std::size_t>(size));
    }

  private:
    std::vector<unsigned char> bytes_;
    std::size_t used_ = 0;
};

}  // namespace

// Decodes the text from the line after "-----BEGIN" up to "-----END", or the whole input when
// there is no BEGIN marker. The result is empty when decoding fails.
std::vector<unsigned char> PemToDer(std::string_view pem) {
    std::size_t begin = 0;
    std::size_t end = pem.size();
    if (const std::size_t dashes = pem.find("-----BEGIN"); dashes != std::string_view::npos) {
        begin = pem.find('\n', dashes) + 1;
        end = pem.find("-----END", begin);
    }
    // Room for every full 4-character group plus 3 spare bytes. Newlines count as characters, so
    // this overestimates. Example: 88 characters give 66 + 3 = 69 bytes.
    std::vector<unsigned char> der((end - begin) / 4 * 3 + 3);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    int length = 0;
    int tail = 0;
    EVP_DecodeInit(ctx);
    if (EVP_DecodeUpdate(ctx, der.data(), &length,
                         reinterpret_cast<const unsigned char*>(pem.data() + begin),
                         static_cast<int>(end - begin)) < 0 ||
        EVP_DecodeFinal(ctx, der.data() + length, &tail) != 1) {
        // On an error the result is empty rather than a partial decode.
        length = 0;
        tail = 0;
    }
    EVP_ENCODE_CTX_free(ctx);
    // DecodeUpdate's bytes plus the final group's.
    der.resize(static_cast<std::size_t>(length + tail));
    return der;
}

// PKCS #1 RSAPrivateKey is SEQUENCE { version, n, e, d, p, q, dP, dQ, qInv }. The version is
// stepped over without looking at its value, and only the first eight integers after it are read.
// On failure the numbers read so far stay in `numbers`, and its destructor frees them.
bool ReadPrivateNumbers(const std::vector<unsigned char>& der, PrivateNumbers& numbers) {
    Der all{der.data(), static_cast<long>(der.size())};
    Der key;
    Der version;
    // From here on, reads are bounded by the sequence's own content.
    if (!Next(all, V_ASN1_SEQUENCE, key) || !Next(key, V_ASN1_INTEGER, version)) {
        return false;
    }
    for (BIGNUM*& number : numbers.all) {
        number = NextNumber(key);
        if (number == nullptr) {
            return false;
        }
    }
    return true;
}

// Checks the eight numbers with a secure BN_CTX, since the temporaries derive from private values.
// `ok` chains the tests, so the first failure skips the rest. Example that passes: p = 5, q = 11,
// n = 55, e = 3, d = 27, dP = 3, dQ = 7, qInv = 1. Here 3·3 mod 4 = 1, 3·7 mod 10 = 1, 81 mod 4 =
// 81 mod 10 = 1, and 11·1 mod 5 = 1.
bool NumbersConsistent(const PrivateNumbers& numbers) {
    const auto [n, e, d, p, q, dP, dQ, qInv] = numbers.all;
    BN_CTX* ctx = BN_CTX_secure_new();
    if (ctx == nullptr) {
        return false;
    }
    BN_CTX_start(ctx);
    BIGNUM* product = BN_CTX_get(ctx);
    BIGNUM* pMinus1 = BN_CTX_get(ctx);
    BIGNUM* qMinus1 = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    // Only t, the last BN_CTX_get, is tested: once BN_CTX_get fails, every later call on that
    // context fails too.
    bool ok = t != nullptr && BN_cmp(p, BN_value_one()) > 0 && BN_cmp(q, BN_value_one()) > 0 &&
              BN_mul(product, p, q, ctx) == 1 && BN_cmp(product, n) == 0 && !BN_is_zero(d) &&
              BN_cmp(d, n) < 0 && BN_sub(pMinus1, p, BN_value_one()) == 1 &&
              BN_sub(qMinus1, q, BN_value_one()) == 1;
    ok = ok && BN_cmp(dP, pMinus1) < 0 && BN_cmp(dQ, qMinus1) < 0;
    // The same t serves each modular product in turn; each result is tested before t is
    // overwritten.
    ok = ok && BN_mod_mul(t, e, dP, pMinus1, ctx) == 1 && BN_is_one(t);
    ok = ok && BN_mod_mul(t, e, dQ, qMinus1, ctx) == 1 && BN_is_one(t);
    ok = ok && BN_mod_mul(t, e, d, pMinus1, ctx) == 1 && BN_is_one(t);
    ok = ok && BN_mod_mul(t, e, d, qMinus1, ctx) == 1 && BN_is_one(t);
    ok = ok && BN_cmp(qInv, p) < 0 && BN_mod_mul(t, q, qInv, p, ctx) == 1 && BN_is_one(t);
    // Releases the four temporaries before the context itself is freed.
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

// The caller owns the result; null when the DER does not parse, including an empty decode.
EVP_PKEY* PublicByD2i(std::string_view pem) {
    const std::vector<unsigned char> der = PemToDer(pem);
    const unsigned char* in = der.data();
    return d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
}

EVP_PKEY* PrivateByD2i(std::string_view pem) {
    const std::vector<unsigned char> der = PemToDer(pem);
    const unsigned char* in = der.data();
    // EVP_PKEY_RSA makes d2i_PrivateKey read the bytes as a PKCS #1 RSAPrivateKey.
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &in, static_cast<long>(der.size()));
}

EVP_PKEY* PublicByFromdata(std::string_view pem) {
    const std::vector<unsigned char> der = PemToDer(pem);
    // SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING { RSAPublicKey } }.
    Der all{der.data(), static_cast<long>(der.size())};
    Der info;
    Der algorithm;
    Der bits;
    // The AlgorithmIdentifier is stepped over without checking which algorithm it names.
    if (!Next(all, V_ASN1_SEQUENCE, info) || !Next(info, V_ASN1_SEQUENCE, algorithm) ||
        !Next(info, V_ASN1_BIT_STRING, bits) || bits.left < 1 || bits.at[0] != 0) {
        return nullptr;
    }
    Der inner{bits.at + 1, bits.left - 1};
    Der numbers;
    if (!Next(inner, V_ASN1_SEQUENCE, numbers)) {
        return nullptr;
    }
    BIGNUM* n = NextNumber(numbers);
    // e is only read when n was, so a failed n leaves both null.
    BIGNUM* e = n != nullptr ? NextNumber(numbers) : nullptr;
    EVP_PKEY* key = nullptr;
    if (e != nullptr) {
        // The exact total of the two numbers' bytes, which is what Number consumes.
        NativeNumbers native(static_cast<std::size_t>(BN_num_bytes(n) + BN_num_bytes(e)));
        OSSL_PARAM params[] = {native.Number(OSSL_PKEY_PARAM_RSA_N, n),
                               native.Number(OSSL_PKEY_PARAM_RSA_E, e), OSSL_PARAM_construct_end()};
        key = FromData(EVP_PKEY_PUBLIC_KEY, params);
    }
    // Freed without clearing, because these numbers are public. BN_free ignores null.
    BN_free(n);
    BN_free(e);
    return key;
}

EVP_PKEY* PrivateByD2iChecked(std::string_view pem) {
    EVP_PKEY* key = PrivateByD2i(pem);
    if (key == nullptr) {
        return nullptr;
    }
    // In the order of PrivateNumbers::all, which NumbersConsistent unpacks by position.
    static const char* const kNames[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    PrivateNumbers numbers;
    bool ok = true;
    for (std::size_t i = 0; ok && i < numbers.all.size(); ++i) {
        // Each call allocates a BIGNUM into numbers.all[i], and the destructor of `numbers` clears
        // and frees it on every path.
        ok = EVP_PKEY_get_bn_param(key, kNames[i], &numbers.all[i]) == 1;
    }
    // A key that fails the checks is freed here, so the caller gets only accepted keys.
    if (!ok || !NumbersConsistent(numbers)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

EVP_PKEY* PrivateByFromdataChecked(std::string_view pem) {
    const std::vector<unsigned char> der = PemToDer(pem);
    PrivateNumbers numbers;
    if (!ReadPrivateNumbers(der, numbers) || !NumbersConsistent(numbers)) {
        return nullptr;
    }
    const auto [n, e, d, p, q, dP, dQ, qInv] = numbers.all;
    // The DER size is more than the eight numbers need, since each INTEGER's content is at least
    // BN_num_bytes long and headers add more.
    NativeNumbers native(der.size());
    OSSL_PARAM params[] = {native.Number(OSSL_PKEY_PARAM_RSA_N, n),
                           native.Number(OSSL_PKEY_PARAM_RSA_E, e),
                           native.Number(OSSL_PKEY_PARAM_RSA_D, d),
                           native.Number(OSSL_PKEY_PARAM_RSA_FACTOR1, p),
                           native.Number(OSSL_PKEY_PARAM_RSA_FACTOR2, q),
                           native.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, dP),
                           native.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ),
                           native.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv),
                           OSSL_PARAM_construct_end()};
    // `native` and `params` live until FromData returns; then their number copies are wiped.
    return FromData(EVP_PKEY_KEYPAIR, params);
}

}  // namespace rawssl
