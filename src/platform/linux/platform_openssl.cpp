// The platform's cryptographic services over OpenSSL 3 libcrypto.
//
// Keys are built straight from their numbers into RSA objects: in OpenSSL 3.0 this is many times
// cheaper than its decoders or EVP_PKEY_fromdata. An RSA object caches Montgomery and blinding
// state for later operations on it; private operations run on working copies that are replaced
// before that state can go wrong (PrivateWorker). The RSA functions used here are safe for
// concurrent use of one key from several threads.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/linux/handle_table.h"
#include "platform/platform.h"

namespace qarvex::platform {
namespace {

static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t),
              "handles are 64-bit values that are never reused");

constexpr std::uint32_t CALG_RSA_KEYX = 0xA400;
constexpr std::uint32_t kBlobVersion = 2;
constexpr std::uint32_t kMagicPublic = 0x31415352;   // "RSA1"
constexpr std::uint32_t kMagicPrivate = 0x32415352;  // "RSA2"
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kMinImportBits = 384;
constexpr std::uint32_t kMinGenerateBits = 512;
constexpr std::uint32_t kMaxBits = 16384;
constexpr std::uint32_t kDefaultGenerateBits = 2048;
constexpr std::size_t kMaxWidth = kMaxBits / 8;
constexpr std::size_t kPkcs1Overhead = 11;
constexpr unsigned long kGeneratedExponent = 65537;

// DER of DigestInfo { AlgorithmIdentifier { id-sha256, NULL }, OCTET STRING (32 bytes) } up to
// the digest itself (RFC 8017, section 9.2, note 1).
constexpr std::array<std::uint8_t, 19> kSha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;
constexpr std::size_t kDigestInfoSize = kSha256DigestInfoPrefix.size() + kDigestSize;

// Room for one RSA block. Left uninitialised: every use writes the bytes it reads.
using Block = std::array<std::uint8_t, kMaxWidth>;

// A block that holds secret bytes: its first `used` bytes are wiped when it goes out of scope.
class SecretBlock {
  public:
    explicit SecretBlock(std::size_t used) noexcept : used_(used) {}
    SecretBlock(const SecretBlock&) = delete;
    SecretBlock& operator=(const SecretBlock&) = delete;
    ~SecretBlock() { OPENSSL_cleanse(bytes_.data(), used_); }
    std::uint8_t* data() noexcept { return bytes_.data(); }

  private:
    std::size_t used_;
    Block bytes_;
};

struct BnDeleter {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

struct RsaDeleter {
    void operator()(RSA* rsa) const noexcept { RSA_free(rsa); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// An RSA private key made of its eight numbers, which it takes over; null if any is missing or
// memory ran out. Each RSA_set0_* takes ownership only when it succeeds, and cannot fail for
// non-null numbers.
RsaPtr PrivateKeyOf(BnPtr n, BnPtr e, BnPtr d, BnPtr p, BnPtr q, BnPtr dP, BnPtr dQ,
                    BnPtr qInv) noexcept {
    RsaPtr rsa(RSA_new());
    if (!rsa || !n || !e || !d || !p || !q || !dP || !dQ || !qInv ||
        RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) {
        return nullptr;
    }
    n.release();
    e.release();
    d.release();
    if (RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) {
        return nullptr;
    }
    p.release();
    q.release();
    if (RSA_set0_crt_params(rsa.get(), dP.get(), dQ.get(), qInv.get()) != 1) {
        return nullptr;
    }
    dP.release();
    dQ.release();
    qInv.release();
    return rsa;
}

// A copy of the key in `from` with none of its cached state; null if memory ran out.
RsaPtr CopyPrivateKey(const RSA* from) noexcept {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* dP = nullptr;
    const BIGNUM* dQ = nullptr;
    const BIGNUM* qInv = nullptr;
    RSA_get0_key(from, &n, &e, &d);
    RSA_get0_factors(from, &p, &q);
    RSA_get0_crt_params(from, &dP, &dQ, &qInv);
    if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr ||
        dP == nullptr || dQ == nullptr || qInv == nullptr) {
        return nullptr;
    }
    return PrivateKeyOf(BnPtr(BN_dup(n)), BnPtr(BN_dup(e)), BnPtr(BN_dup(d)), BnPtr(BN_dup(p)),
                        BnPtr(BN_dup(q)), BnPtr(BN_dup(dP)), BnPtr(BN_dup(dQ)),
                        BnPtr(BN_dup(qInv)));
}

// The RSA object that a key's private operations run on.
//
// libcrypto caches per RSA object: Montgomery contexts, and the blinding pair (A = r^e,
// Ai = r^-1 mod n) that every private operation multiplies in and out. Every 32nd use after
// the first, BN_BLINDING_update draws a new pair in place with BN_BLINDING_create_param, and
// when an allocation fails inside that renewal, create_param still returns the object
// (OpenSSL 3.0: it reports failure only for an object it allocated itself). The operation then
// goes on with an A and an Ai that do not belong together: it returns a wrong result as a
// success, and so does every later one on that object until the next renewal succeeds. Other
// failures inside an operation are reported, but may leave the cached state half-updated too.
//
// So a working object serves at most kUsesPerObject operations, all before the renewal, and is
// dropped after any operation on it fails; the next operation gets a fresh copy of the key's
// numbers, whose Montgomery contexts and blinding libcrypto builds anew (a step whose failures
// it does report). Operations already running on a dropped object finish on it.
class PrivateWorker {
  public:
    // Uses that create the blinding (the first) and then update it without renewal.
    static constexpr std::uint32_t kUsesPerObject = 32;

    // The object for one private operation on the key `numbers`; null when a fresh object
    // was due and memory ran out (the next call tries again).
    std::shared_ptr<RSA> Acquire(const RSA* numbers) {
        std::lock_guard lock(mutex_);
        if (!current_ || uses_ >= kUsesPerObject) {
            current_.reset();
            RsaPtr fresh = CopyPrivateKey(numbers);
            if (!fresh) {
                return nullptr;
            }
            try {
                // From the unique_ptr: a failed allocation of the count leaves fresh the owner.
                current_ = std::shared_ptr<RSA>(std::move(fresh));
            } catch (...) {
                return nullptr;
            }
            uses_ = 0;
        }
        ++uses_;
        return current_;
    }

    // After an operation on `used` failed: no later operation runs on it.
    void Drop(const std::shared_ptr<RSA>& used) {
        std::lock_guard lock(mutex_);
        if (current_ == used) {
            current_.reset();
        }
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<RSA> current_;  // guarded by mutex_
    std::uint32_t uses_ = 0;        // guarded by mutex_: operations handed current_
};

// One RSA key as OpenSSL holds it, shared by the key handles and the context that use it.
// Its numbers are immutable once built; RSA_free clears the private numbers. Public operations
// and exports use `rsa` (public operations cache only a Montgomery context, which libcrypto
// installs whole or not at all); private operations use the worker's copies.
struct RsaKeyPair {
    RsaPtr rsa;
    std::uint32_t width = 0;  // modulus width in bytes; its top byte is never zero
    bool hasPrivate = false;
    mutable PrivateWorker worker;
};

struct KeyObject {
    std::shared_ptr<const RsaKeyPair> pair;
    std::uint64_t provider = 0;
    bool privateExportable = false;
};

struct ProviderObject {
    std::mutex mutex;
    bool released = false;                           // guarded by mutex
    std::shared_ptr<const RsaKeyPair> exchangePair;  // guarded by mutex
    std::vector<std::uint64_t> keys;                 // guarded by mutex
};

struct HashObject {
    explicit HashObject(std::uint64_t owner) noexcept : provider(owner) { SHA256_Init(&state); }
    ~HashObject() {
        OPENSSL_cleanse(&state, sizeof state);
        OPENSSL_cleanse(digest.data(), digest.size());
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    std::uint64_t provider;
    std::mutex mutex;
    SHA256_CTX state;                                // guarded by mutex
    bool finished = false;                           // guarded by mutex
    std::array<std::uint8_t, kDigestSize> digest{};  // guarded by mutex
};

// The tables live for the whole process and are never destroyed: objects still in them at exit
// must not be released after libcrypto has cleaned itself up.
detail::HandleTable<ProviderObject>& Providers() {
    static auto* table = new detail::HandleTable<ProviderObject>();
    return *table;
}
detail::HandleTable<KeyObject>& Keys() {
    static auto* table = new detail::HandleTable<KeyObject>();
    return *table;
}
detail::HandleTable<HashObject>& Hashes() {
    static auto* table = new detail::HandleTable<HashObject>();
    return *table;
}

// libcrypto cleans itself up from an exit handler of its own unless told not to before its
// first use; a host's exit handlers and static destructors that run after it would find every
// operation failing. Asked when the library is loaded, so libcrypto stays usable until the
// process ends (a host that initialised libcrypto itself first keeps its own choice).
[[maybe_unused]] const bool kCryptoLivesUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void WriteLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Copies the first `count` bytes of `from` into `to` in reverse order.
void CopyReversed(const std::uint8_t* from, std::span<std::uint8_t> to,
                  std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = from[count - 1 - i];
    }
}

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

// Makes `pair` a key of the context, and its key-exchange pair when it has a private half.
bool AddKey(std::uint64_t providerHandle, std::shared_ptr<const RsaKeyPair> pair,
            bool privateExportable, KeyRef& key) {
    const auto provider = Providers().Find(providerHandle);
    if (!provider) {
        return false;
    }
    auto object = std::make_shared<KeyObject>();
    object->pair = pair;
    object->provider = providerHandle;
    object->privateExportable = privateExportable;

    std::lock_guard lock(provider->mutex);
    if (provider->released) {
        return false;
    }
    // Room first, so that once the key is in the table, recording it cannot fail.
    if (provider->keys.size() == provider->keys.capacity()) {
        provider->keys.reserve(std::max<std::size_t>(4, 2 * provider->keys.size()));
    }
    key = Keys().Insert(std::move(object));
    provider->keys.push_back(key);
    if (pair->hasPrivate) {
        provider->exchangePair = std::move(pair);
    }
    return true;
}

std::shared_ptr<const RsaKeyPair> ExchangePairOf(std::uint64_t providerHandle) {
    const auto provider = Providers().Find(providerHandle);
    if (!provider) {
        return nullptr;
    }
    std::lock_guard lock(provider->mutex);
    return provider->released ? nullptr : provider->exchangePair;
}

// The digest of everything hashed so far; no more data is accepted afterwards.
std::array<std::uint8_t, kDigestSize> FinishHash(HashObject& hash) {
    std::lock_guard lock(hash.mutex);
    if (!hash.finished) {
        SHA256_Final(hash.digest.data(), &hash.state);
        hash.finished = true;
    }
    return hash.digest;
}

// EMSA-PKCS1-v1_5 with SHA-256 (RFC 8017, section 9.2) for a modulus of `width` bytes.
bool EncodeSignatureBlock(const std::array<std::uint8_t, kDigestSize>& digest, std::size_t width,
                          std::uint8_t* out) noexcept {
    if (width < kDigestInfoSize + kPkcs1Overhead) {
        return false;
    }
    const std::size_t padding = width - kDigestInfoSize - 3;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xFF, padding);
    out[2 + padding] = 0x00;
    std::memcpy(out + 3 + padding, kSha256DigestInfoPrefix.data(), kSha256DigestInfoPrefix.size());
    std::memcpy(out + 3 + padding + kSha256DigestInfoPrefix.size(), digest.data(), digest.size());
    return true;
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

bool NameIsEmpty(const char* name) noexcept {
    return name == nullptr || name[0] == '\0';
}

}  // namespace

bool AcquireContext(ProviderHandle& provider, const char* container, const char* providerName,
                    std::uint32_t providerType, std::uint32_t flags) noexcept {
    try {
        provider = 0;
        // Contexts are never persisted, so the only container is the unnamed one.
        if (!NameIsEmpty(container) || !NameIsEmpty(providerName) || providerType != PROV_RSA_AES ||
            (flags != 0 && flags != CRYPT_NEWKEYSET)) {
            return false;
        }
        provider = Providers().Insert(std::make_shared<ProviderObject>());
        return true;
    } catch (...) {
        provider = 0;
        return false;
    }
}

bool ReleaseContext(ProviderHandle provider, std::uint32_t flags) noexcept {
    try {
        if (flags != 0) {
            return false;
        }
        const auto object = Providers().Remove(provider);
        if (!object) {
            return false;
        }
        std::vector<std::uint64_t> keys;
        {
            std::lock_guard lock(object->mutex);
            object->released = true;
            object->exchangePair.reset();
            keys.swap(object->keys);
        }
        for (const std::uint64_t key : keys) {
            Keys().Remove(key);
        }
        return true;
    } catch (...) {
        return false;
    }
}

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

bool GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
            KeyRef& key) noexcept {
    try {
        key = 0;
        const std::uint32_t exportFlags = CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE;
        std::uint32_t bits = flags >> 16;
        if (bits == 0) {
            bits = kDefaultGenerateBits;
        }
        if ((algorithm != AT_KEYEXCHANGE && algorithm != CALG_RSA_KEYX) ||
            (flags & 0xFFFF & ~exportFlags) != 0 || bits < kMinGenerateBits || bits > kMaxBits ||
            bits % 8 != 0 || !Providers().Contains(provider)) {
            return false;
        }
        RsaPtr rsa(RSA_new());
        BnPtr e(BN_new());
        if (!rsa || !e || BN_set_word(e.get(), kGeneratedExponent) != 1 ||
            RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr) != 1 ||
            static_cast<std::uint32_t>(RSA_bits(rsa.get())) != bits) {
            ERR_clear_error();
            return false;
        }
        auto pair = std::make_shared<RsaKeyPair>();
        pair->width = static_cast<std::uint32_t>(RSA_size(rsa.get()));
        pair->rsa = std::move(rsa);
        pair->hasPrivate = true;
        // Nothing outlives the handles here, so a key that may be exported while its handle is
        // open (archivable) may be exported whenever it can be reached at all.
        return AddKey(provider, std::move(pair), (flags & exportFlags) != 0, key);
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

bool GetKeyParam(KeyRef key, std::uint32_t param, std::span<std::uint8_t> data,
                 std::uint32_t& length, std::uint32_t flags) noexcept {
    try {
        length = 0;
        const auto object = Keys().Find(key);
        if (!object || param != KP_BLOCKLEN || flags != 0 || data.size() < 4) {
            return false;
        }
        WriteLe32(data, 0, object->pair->width * 8);
        length = 4;
        return true;
    } catch (...) {
        return false;
    }
}

bool Encrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || !final || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        const std::size_t width = pair.width;
        if (buffer.size() < width || dataLength > width - kPkcs1Overhead) {
            return false;
        }
        Block out;
        const int written = RSA_public_encrypt(static_cast<int>(dataLength), buffer.data(),
                                               out.data(), pair.rsa.get(), RSA_PKCS1_PADDING);
        if (written != static_cast<int>(width)) {
            ERR_clear_error();
            return false;
        }
        CopyReversed(out.data(), buffer, width);
        dataLength = static_cast<std::uint32_t>(width);
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool Decrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || !final || flags != 0 || !object->pair->hasPrivate) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        const std::size_t width = pair.width;
        if (dataLength != width || buffer.size() < width) {
            return false;
        }
        // The raw RSA result is checked by OpenSSL's own constant-time PKCS #1 v1.5 (type 2)
        // padding check. Done in two steps, so no libcrypto version substitutes a synthetic
        // plaintext for a bad padding (implicit rejection, OpenSSL 3.2 and later).
        Block cipher;
        SecretBlock encoded(width);
        SecretBlock plain(width);
        CopyReversed(buffer.data(), std::span<std::uint8_t>(cipher.data(), width), width);
        const auto rsa = pair.worker.Acquire(pair.rsa.get());
        if (!rsa) {
            ERR_clear_error();
            return false;
        }
        int plainLength = -1;
        if (RSA_private_decrypt(static_cast<int>(width), cipher.data(), encoded.data(), rsa.get(),
                                RSA_NO_PADDING) == static_cast<int>(width)) {
            plainLength = RSA_padding_check_PKCS1_type_2(plain.data(), static_cast<int>(width),
                                                         encoded.data(), static_cast<int>(width),
                                                         static_cast<int>(width));
        } else {
            pair.worker.Drop(rsa);
        }
        ERR_clear_error();
        if (plainLength < 0) {
            return false;
        }
        std::memcpy(buffer.data(), plain.data(), static_cast<std::size_t>(plainLength));
        dataLength = static_cast<std::uint32_t>(plainLength);
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool CreateHash(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                HashRef& hash) noexcept {
    try {
        hash = 0;
        if (algorithm != CALG_SHA_256 || flags != 0 || !Providers().Contains(provider)) {
            return false;
        }
        hash = Hashes().Insert(std::make_shared<HashObject>(provider));
        return true;
    } catch (...) {
        hash = 0;
        return false;
    }
}

bool HashData(HashRef hash, std::span<const std::uint8_t> data, std::uint32_t flags) noexcept {
    try {
        const auto object = Hashes().Find(hash);
        if (!object || flags != 0) {
            return false;
        }
        std::lock_guard lock(object->mutex);
        if (object->finished) {
            return false;
        }
        return data.empty() || SHA256_Update(&object->state, data.data(), data.size()) == 1;
    } catch (...) {
        return false;
    }
}

bool SignHash(HashRef hash, std::uint32_t keySpec, std::uint32_t flags,
              std::span<std::uint8_t> signature, std::uint32_t& length) noexcept {
    try {
        const auto object = Hashes().Find(hash);
        if (!object || keySpec != AT_KEYEXCHANGE || flags != 0) {
            return false;
        }
        const auto pair = ExchangePairOf(object->provider);
        if (!pair || !pair->hasPrivate) {
            return false;
        }
        const std::size_t width = pair->width;
        length = static_cast<std::uint32_t>(width);
        if (signature.empty()) {
            return true;
        }
        if (signature.size() < width || width < kDigestInfoSize + kPkcs1Overhead) {
            return false;
        }
        const auto digest = FinishHash(*object);
        std::array<std::uint8_t, kDigestInfoSize> digestInfo{};
        std::copy(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end(),
                  digestInfo.begin());
        std::copy(digest.begin(), digest.end(),
                  digestInfo.begin() + static_cast<std::ptrdiff_t>(kSha256DigestInfoPrefix.size()));
        const auto rsa = pair->worker.Acquire(pair->rsa.get());
        if (!rsa) {
            ERR_clear_error();
            return false;
        }
        Block out;
        const int written =
            RSA_private_encrypt(static_cast<int>(digestInfo.size()), digestInfo.data(), out.data(),
                                rsa.get(), RSA_PKCS1_PADDING);
        if (written != static_cast<int>(width)) {
            pair->worker.Drop(rsa);
            ERR_clear_error();
            return false;
        }
        CopyReversed(out.data(), signature, width);
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool VerifySignature(HashRef hash, std::span<const std::uint8_t> signature, KeyRef key,
                     std::uint32_t flags) noexcept {
    try {
        const auto hashObject = Hashes().Find(hash);
        const auto keyObject = Keys().Find(key);
        if (!hashObject || !keyObject || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *keyObject->pair;
        const std::size_t width = pair.width;
        if (signature.size() != width) {
            return false;
        }
        Block expected;
        if (!EncodeSignatureBlock(FinishHash(*hashObject), width, expected.data())) {
            return false;
        }
        Block value;
        Block recovered;
        CopyReversed(signature.data(), std::span<std::uint8_t>(value.data(), width), width);
        // RSA_NO_PADDING refuses a value not below the modulus; the whole encoded block is then
        // compared, so exactly one encoding is accepted.
        const int recoveredLength =
            RSA_public_decrypt(static_cast<int>(width), value.data(), recovered.data(),
                               pair.rsa.get(), RSA_NO_PADDING);
        if (recoveredLength != static_cast<int>(width)) {
            ERR_clear_error();
            return false;
        }
        return CRYPTO_memcmp(recovered.data(), expected.data(), width) == 0;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool DestroyHash(HashRef hash) noexcept {
    try {
        return Hashes().Remove(hash) != nullptr;
    } catch (...) {
        return false;
    }
}

bool DestroyKey(KeyRef key) noexcept {
    try {
        const auto object = Keys().Remove(key);
        if (!object) {
            return false;
        }
        if (const auto provider = Providers().Find(object->provider)) {
            std::lock_guard lock(provider->mutex);
            std::erase(provider->keys, key);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IsLiveProvider(ProviderHandle provider) noexcept {
    try {
        return Providers().Contains(provider);
    } catch (...) {
        return false;
    }
}

bool IsLiveKey(KeyRef key) noexcept {
    try {
        return Keys().Contains(key);
    } catch (...) {
        return false;
    }
}

}  // namespace qarvex::platform
