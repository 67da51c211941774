// Key blobs: the public and private blob layouts read into keys and written from them.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace {

using namespace ossl;

BnPtr NumberFromLe(std::span<const std::uint8_t> field) noexcept {
    return BnPtr(BN_lebin2bn(field.data(), static_cast<int>(field.size()), nullptr));
}

struct BlobHeader {
    std::uint32_t bits = 0;
    std::uint32_t exponent = 0;
};

// Checks everything both blob layouts share; the caller checks the total length.
bool ReadBlobHeader(std::span<const std::uint8_t> blob, std::uint8_t type, std::uint32_t magic,
                    BlobHeader& header) noexcept {
    if (blob.size() < kHeaderSize || blob[0] != type || blob[1] != kBlobVersion || blob[2] != 0 ||
        blob[3] != 0 || ReadLe32(blob, 4) != CALG_RSA_KEYX || ReadLe32(blob, 8) != magic) {
        return false;
    }
    header.bits = ReadLe32(blob, 12);
    header.exponent = ReadLe32(blob, 16);
    // An even or unit exponent makes no RSA key; such a blob is refused, not imported.
    return header.bits >= kMinImportBits && header.bits <= kMaxBits && header.bits % 8 == 0 &&
           header.exponent >= 3 && header.exponent % 2 == 1;
}

// The modulus must fill its field (a zero top byte would make the block size disagree with
// the blob's bit length) and be odd, as every product of two odd primes is.
bool ModulusFieldUsable(std::span<const std::uint8_t> modulus) noexcept {
    return !modulus.empty() && modulus.back() != 0 && (modulus.front() & 1) != 0;
}

std::shared_ptr<RsaKeyPair> ParsePublicBlob(std::span<const std::uint8_t> blob) {
    BlobHeader header;
    if (!ReadBlobHeader(blob, PUBLICKEYBLOB, kMagicPublic, header)) {
        return nullptr;
    }
    const std::size_t width = header.bits / 8;
    if (blob.size() != kHeaderSize + width) {
        return nullptr;
    }
    const auto modulusField = blob.subspan(kHeaderSize, width);
    if (!ModulusFieldUsable(modulusField)) {
        return nullptr;
    }
    BnPtr n = NumberFromLe(modulusField);
    BnPtr e(BN_new());
    RsaPtr rsa(RSA_new());
    if (!n || !e || !rsa || BN_set_word(e.get(), header.exponent) != 1 ||
        RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
        return nullptr;
    }
    n.release();
    e.release();
    auto pair = std::make_shared<RsaKeyPair>();
    pair->rsa = std::move(rsa);
    pair->width = static_cast<std::uint32_t>(width);
    return pair;
}

// Cheap arithmetic that a consistent key satisfies; no primality test. With n = p*q and the
// CRT numbers derived from d, every private operation agrees with the public half.
bool PrivateNumbersConsistent(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                              const BIGNUM* q, const BIGNUM* dP, const BIGNUM* dQ,
                              const BIGNUM* qInv) noexcept {
    // A context of this call alone: the temporaries that BN_mod and BN_mod_mul take from it
    // hold private numbers, and only BN_CTX_free clears them all.
    BnCtxPtr ctx(BN_CTX_secure_new());
    if (!ctx) {
        return false;
    }
    BN_CTX_start(ctx.get());
    BIGNUM* product = BN_CTX_get(ctx.get());
    BIGNUM* pMinus1 = BN_CTX_get(ctx.get());
    BIGNUM* qMinus1 = BN_CTX_get(ctx.get());
    BIGNUM* t = BN_CTX_get(ctx.get());
    bool ok = t != nullptr && BN_cmp(p, BN_value_one()) > 0 && BN_cmp(q, BN_value_one()) > 0 &&
              BN_mul(product, p, q, ctx.get()) == 1 && BN_cmp(product, n) == 0 && !BN_is_zero(d) &&
              BN_cmp(d, n) < 0 && BN_sub(pMinus1, p, BN_value_one()) == 1 &&
              BN_sub(qMinus1, q, BN_value_one()) == 1;
    // dP, dQ: the reductions of d, and inverses of e modulo p - 1 and q - 1.
    ok = ok && BN_mod(t, d, pMinus1, ctx.get()) == 1 && BN_cmp(t, dP) == 0;
    ok = ok && BN_mod(t, d, qMinus1, ctx.get()) == 1 && BN_cmp(t, dQ) == 0;
    ok = ok && BN_mod_mul(t, e, dP, pMinus1, ctx.get()) == 1 && BN_is_one(t);
    ok = ok && BN_mod_mul(t, e, dQ, qMinus1, ctx.get()) == 1 && BN_is_one(t);
    // qInv: the canonical inverse of q modulo p.
    ok = ok && BN_cmp(qInv, p) < 0 && BN_mod_mul(t, q, qInv, p, ctx.get()) == 1 && BN_is_one(t);
    for (BIGNUM* scratch : {product, pMinus1, qMinus1, t}) {
        if (scratch != nullptr) {
            BN_clear(scratch);
        }
    }
    BN_CTX_end(ctx.get());
    return ok;
}

std::shared_ptr<RsaKeyPair> ParsePrivateBlob(std::span<const std::uint8_t> blob) {
    BlobHeader header;
    if (!ReadBlobHeader(blob, PRIVATEKEYBLOB, kMagicPrivate, header) || header.bits % 16 != 0) {
        return nullptr;
    }
    const std::size_t width = header.bits / 8;
    const std::size_t half = width / 2;
    if (blob.size() != kHeaderSize + 9 * half) {
        return nullptr;
    }
    const auto modulusField = blob.subspan(kHeaderSize, width);
    if (!ModulusFieldUsable(modulusField)) {
        return nullptr;
    }
    std::size_t offset = kHeaderSize + width;
    auto nextHalf = [&]() noexcept {
        BnPtr number = NumberFromLe(blob.subspan(offset, half));
        offset += half;
        return number;
    };
    BnPtr n = NumberFromLe(modulusField);
    BnPtr p = nextHalf();
    BnPtr q = nextHalf();
    BnPtr dP = nextHalf();
    BnPtr dQ = nextHalf();
    BnPtr qInv = nextHalf();
    BnPtr d = NumberFromLe(blob.subspan(offset, width));
    BnPtr e(BN_new());
    if (!n || !p || !q || !dP || !dQ || !qInv || !d || !e ||
        BN_set_word(e.get(), header.exponent) != 1 ||
        !PrivateNumbersConsistent(n.get(), e.get(), d.get(), p.get(), q.get(), dP.get(), dQ.get(),
                                  qInv.get())) {
        return nullptr;
    }
    RsaPtr rsa = PrivateKeyOf(std::move(n), std::move(e), std::move(d), std::move(p), std::move(q),
                              std::move(dP), std::move(dQ), std::move(qInv));
    if (!rsa) {
        return nullptr;
    }
    auto pair = std::make_shared<RsaKeyPair>();
    pair->rsa = std::move(rsa);
    pair->width = static_cast<std::uint32_t>(width);
    pair->hasPrivate = true;
    return pair;
}

// Writes `number` least significant byte first over exactly `width` bytes; false if it does
// not fit.
bool WriteField(const BIGNUM* number, std::span<std::uint8_t> blob, std::size_t& offset,
                std::size_t width) noexcept {
    if (number == nullptr || BN_bn2lebinpad(number, blob.data() + offset,
                                            static_cast<int>(width)) != static_cast<int>(width)) {
        return false;
    }
    offset += width;
    return true;
}

bool WriteBlob(const RsaKeyPair& pair, std::uint32_t blobType, std::span<std::uint8_t> blob) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    RSA_get0_key(pair.rsa.get(), &n, &e, &d);
    if (e == nullptr || BN_num_bits(e) > 32) {
        return false;
    }
    const bool isPrivate = blobType == PRIVATEKEYBLOB;
    blob[0] = static_cast<std::uint8_t>(blobType);
    blob[1] = kBlobVersion;
    blob[2] = 0;
    blob[3] = 0;
    WriteLe32(blob, 4, CALG_RSA_KEYX);
    WriteLe32(blob, 8, isPrivate ? kMagicPrivate : kMagicPublic);
    WriteLe32(blob, 12, pair.width * 8);
    WriteLe32(blob, 16, static_cast<std::uint32_t>(BN_get_word(e)));
    std::size_t offset = kHeaderSize;
    if (!WriteField(n, blob, offset, pair.width)) {
        return false;
    }
    if (!isPrivate) {
        return true;
    }
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* dP = nullptr;
    const BIGNUM* dQ = nullptr;
    const BIGNUM* qInv = nullptr;
    RSA_get0_factors(pair.rsa.get(), &p, &q);
    RSA_get0_crt_params(pair.rsa.get(), &dP, &dQ, &qInv);
    const std::size_t half = pair.width / 2;
    return WriteField(p, blob, offset, half) && WriteField(q, blob, offset, half) &&
           WriteField(dP, blob, offset, half) && WriteField(dQ, blob, offset, half) &&
           WriteField(qInv, blob, offset, half) && WriteField(d, blob, offset, pair.width);
}

}  // namespace

using namespace ossl;

bool ImportKey(ProviderHandle provider, std::span<const std::uint8_t> blob, std::uint32_t flags,
               KeyRef& key) noexcept {
    try {
        key = 0;
        if ((flags & ~CRYPT_EXPORTABLE) != 0 || blob.empty()) {
            return false;
        }
        std::shared_ptr<RsaKeyPair> pair;
        if (blob[0] == PUBLICKEYBLOB) {
            pair = ParsePublicBlob(blob);
        } else if (blob[0] == PRIVATEKEYBLOB) {
            pair = ParsePrivateBlob(blob);
        }
        ERR_clear_error();
        return pair && AddKey(provider, std::move(pair), (flags & CRYPT_EXPORTABLE) != 0, key);
    } catch (...) {
        ERR_clear_error();
        key = 0;
        return false;
    }
}

bool ExportKey(KeyRef key, std::uint32_t blobType, std::uint32_t flags,
               std::span<std::uint8_t> buffer, std::uint32_t& length) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        std::size_t size = 0;
        if (blobType == PUBLICKEYBLOB) {
            size = kHeaderSize + pair.width;
        } else if (blobType == PRIVATEKEYBLOB && pair.hasPrivate && object->privateExportable &&
                   pair.width % 2 == 0) {
            size = kHeaderSize + 9 * (pair.width / 2);
        } else {
            return false;
        }
        length = static_cast<std::uint32_t>(size);
        if (buffer.empty()) {
            return true;
        }
        if (buffer.size() < size) {
            return false;
        }
        if (!WriteBlob(pair, blobType, buffer.first(size))) {
            OPENSSL_cleanse(buffer.data(), size);
            length = 0;
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}
}  // namespace qarvex::platform
