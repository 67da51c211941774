// What the OpenSSL platform files share: the objects behind the layer's handles, their tables,
// and the small helpers every operation uses.
//
// Keys are built straight from their numbers into RSA objects: in OpenSSL 3.0 this is many times
// cheaper than its decoders or EVP_PKEY_fromdata. An RSA object caches Montgomery and blinding
// state for later operations on it; private operations run on working copies that are replaced
// before that state can go wrong (PrivateWorker). The RSA functions used here are safe for
// concurrent use of one key from several threads.
#pragma once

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

namespace qarvex::platform::ossl {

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
// memory ran out.
RsaPtr PrivateKeyOf(BnPtr n, BnPtr e, BnPtr d, BnPtr p, BnPtr q, BnPtr dP, BnPtr dQ,
                    BnPtr qInv) noexcept;
// A copy of the key in `from` with none of its cached state; null if memory ran out.
RsaPtr CopyPrivateKey(const RSA* from) noexcept;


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

detail::HandleTable<ProviderObject>& Providers();
detail::HandleTable<KeyObject>& Keys();
detail::HandleTable<HashObject>& Hashes();

// Makes `pair` a key of the context, and its key-exchange pair when it has a private half.
bool AddKey(std::uint64_t providerHandle, std::shared_ptr<const RsaKeyPair> pair,
            bool privateExportable, KeyRef& key);
// The context's key-exchange pair; null for a dead context or one without such a pair.
std::shared_ptr<const RsaKeyPair> ExchangePairOf(std::uint64_t providerHandle);
// The digest of everything hashed so far; no more data is accepted afterwards.
std::array<std::uint8_t, kDigestSize> FinishHash(HashObject& hash);

inline std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline void WriteLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Copies the first `count` bytes of `from` into `to` in reverse order.
inline void CopyReversed(const std::uint8_t* from, std::span<std::uint8_t> to,
                  std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = from[count - 1 - i];
    }
}

}  // namespace qarvex::platform::ossl
