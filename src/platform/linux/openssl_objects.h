// What the OpenSSL platform files share: the objects behind the layer's handles, their tables,
// and the small helpers every operation uses.
//
// Everything goes through libcrypto's provider API: keys are EVP_PKEY objects built from their
// numbers by the RSA key manager of whichever provider the configuration makes the default (the
// FIPS provider on a system set up for it), and every operation runs through an EVP_PKEY_CTX of
// that provider. Contexts are costly to set up, so each key keeps idle ones per operation and
// reuses them; a context serves one thread at a time, the key itself serves any number at once.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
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
constexpr std::uint32_t kMaxBits = 16384;
constexpr std::size_t kMaxWidth = kMaxBits / 8;
constexpr std::size_t kPkcs1Overhead = 11;
constexpr std::size_t kDigestSize = 32;  // SHA-256
// The shortest modulus that holds a PKCS #1 v1.5 SHA-256 signature: the DigestInfo (19 bytes
// of prefix and the digest) and the padding's minimum of 11 bytes.
constexpr std::size_t kMinSigningWidth = 19 + kDigestSize + kPkcs1Overhead;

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

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The operations a key's contexts are set up for. Encryption, signatures and verifications
// use PKCS #1 v1.5 padding, the last two over a SHA-256 digest; decryption contexts only raise
// a value to the private power, and the layer removes the padding itself (rsa_cipher.cpp).
enum class Operation { Encrypt, Decrypt, Sign, Verify };

// A context for `operation` on `key`, set up and ready for any number of uses; null if the
// provider refuses the operation for this key or memory ran out.
PkeyCtxPtr NewOperationContext(EVP_PKEY* key, Operation operation) noexcept;

// Contexts of one kind kept idle between uses, for any thread: making one anew costs more than
// reusing it. Each owner decides what a context must be to be kept.
template <typename CtxPtr>
class IdleContexts {
  public:
    // An idle context, or null when none is idle.
    CtxPtr Take() noexcept {
        try {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CtxPtr ctx = std::move(idle_.back());
                idle_.pop_back();
                return ctx;
            }
        } catch (...) {
            // The lock could not be taken: the caller makes a new context.
        }
        return nullptr;
    }

    // Keeps ctx unless enough are idle already or there is no room; then it is freed.
    void Keep(CtxPtr ctx) noexcept {
        try {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(std::move(ctx));
            }
        } catch (...) {
            // ctx frees the context.
        }
    }

  private:
    // Enough for the threads that commonly run at once; more are made and freed on demand.
    static constexpr std::size_t kMaxIdle = 16;

    std::mutex mutex_;
    std::vector<CtxPtr> idle_;  // guarded by mutex_
};

// Idle contexts of one operation on one key. A context is taken for one operation by one thread
// and given back only after it succeeded: one that failed may hold state half-updated, and is
// freed instead.
class ContextPool {
  public:
    explicit ContextPool(Operation operation) noexcept : operation_(operation) {}

    // An idle context or a new one; null when a new one could not be made.
    PkeyCtxPtr Take(EVP_PKEY* key) noexcept;
    void GiveBack(PkeyCtxPtr ctx) noexcept { idle_.Keep(std::move(ctx)); }

  private:
    Operation operation_;
    IdleContexts<PkeyCtxPtr> idle_;
};

// A copy of a private key, with its own contexts, that private operations run on (see
// PrivateWorker).
struct WorkingCopy {
    WorkingCopy(PkeyPtr copy, std::size_t from) noexcept : key(std::move(copy)), shard(from) {}
    PkeyPtr key;
    std::size_t shard;  // the worker's shard that handed it out
    ContextPool signing{Operation::Sign};
    ContextPool decryption{Operation::Decrypt};
};

// The key objects that a key's private operations run on.
//
// The RSA key manager caches per key: Montgomery contexts, and the blinding pair (A = r^e,
// Ai = r^-1 mod n) that every private operation multiplies in and out. Every 32nd use after
// the first, libcrypto draws a new pair in place (BN_BLINDING_update), and when an allocation
// fails inside that renewal, BN_BLINDING_create_param still returns the object (OpenSSL 3.0: it
// reports failure only for an object it allocated itself). The operation then goes on with an
// A and an Ai that do not belong together: it returns a wrong result as a success, and so does
// every later one on that key until the next renewal succeeds. Other failures inside an
// operation are reported, but may leave the cached state half-updated too.
//
// So a working copy serves at most kUsesPerCopy operations, all before the renewal, and is
// dropped after any operation on it fails; the next operation gets a fresh copy of the key's
// numbers (EVP_PKEY_dup copies the numbers only), whose Montgomery contexts and blinding
// libcrypto builds anew (a step whose failures it does report). Operations already running on a
// dropped copy finish on it.
//
// Threads on one key do not share a copy: the worker keeps one per shard, and each thread uses
// the shard it was dealt (see ThisThreadsShard), so threads up to the number of shards never
// meet on a lock, a blinding or a reference count. One RSA object used by several threads at
// once would make them queue on its lock and share one blinding pair among all but the first.
// Shards are made on first use; a key used by one thread has one.
class PrivateWorker {
  public:
    // Uses that create the blinding (the first) and then update it without renewal.
    static constexpr std::uint32_t kUsesPerCopy = 32;
    static constexpr std::size_t kShards = 16;

    PrivateWorker() = default;
    PrivateWorker(const PrivateWorker&) = delete;
    PrivateWorker& operator=(const PrivateWorker&) = delete;
    ~PrivateWorker();

    // The calling thread's copy for one private operation on the key `numbers`; null when a
    // fresh copy was due and memory ran out (the next call tries again).
    std::shared_ptr<WorkingCopy> Acquire(EVP_PKEY* numbers) noexcept;

    // After an operation on `used` failed: no later operation runs on it.
    void Drop(const std::shared_ptr<WorkingCopy>& used) noexcept;

    // How many copies were made so far: what the tests watch to see the key's state.
    std::uint64_t CopiesMade() const noexcept;

  private:
    // One cache line or more each, so that threads on different shards share none.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::shared_ptr<WorkingCopy> current;  // guarded by mutex
        std::uint32_t uses = 0;                // guarded by mutex: operations handed current
        std::atomic<std::uint64_t> copiesMade{0};
    };

    // The shard at `index`, made if it does not exist yet; null when memory ran out.
    Shard* ShardAt(std::size_t index) noexcept;

    std::array<std::atomic<Shard*>, kShards> shards_{};
};

// The calling thread's shard index: threads are dealt out to the shards in turn as they first
// ask, so that the threads a host starts together each get their own.
std::size_t ThisThreadsShard() noexcept;

// One RSA key as the provider holds it, shared by the key handles and the context that use it.
// The key is immutable once built; libcrypto clears the private numbers when it frees them.
// Public operations and exports use `key` (public operations cache only a Montgomery context,
// which libcrypto installs whole or not at all); private operations use the worker's copies.
struct RsaKeyPair {
    // Reads the modulus out of `built`; throws std::bad_alloc when that fails.
    explicit RsaKeyPair(PkeyPtr built);
    // Takes the modulus `built` was made from (big-endian): asking libcrypto for it again
    // writes it through a constant-time copy into a 2 KiB buffer, more work than an imported
    // public key's whole build.
    RsaKeyPair(PkeyPtr built, std::vector<std::uint8_t> bigEndianModulus)
        : key(std::move(built)), modulus(std::move(bigEndianModulus)) {}
    PkeyPtr key;
    std::vector<std::uint8_t> modulus;  // big-endian, `width` bytes
    std::uint32_t width = 0;            // modulus width in bytes; its top byte is never zero
    std::uint32_t exponent = 0;         // the public exponent
    bool hasPrivate = false;
    mutable ContextPool encryption{Operation::Encrypt};
    mutable ContextPool verification{Operation::Verify};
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

// A digest context ready for a new SHA-256 hash, or null if none could be made.
MdCtxPtr TakeDigestContext() noexcept;
// Keeps `ctx` for a later hash, initialised afresh so that it holds nothing of what it hashed;
// frees it when that fails or enough are kept.
void GiveBackDigestContext(MdCtxPtr ctx) noexcept;

struct HashObject {
    HashObject(std::uint64_t owner, MdCtxPtr started) noexcept
        : provider(owner), state(std::move(started)) {}
    ~HashObject() {
        OPENSSL_cleanse(digest.data(), digest.size());
        GiveBackDigestContext(std::move(state));
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;

    std::uint64_t provider;
    std::mutex mutex;
    MdCtxPtr state;                                  // guarded by mutex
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
// The digest of everything hashed so far; no more data is accepted afterwards. False when
// libcrypto could not finish it (the hash then stays unfinished).
bool FinishHash(HashObject& hash, std::array<std::uint8_t, kDigestSize>& digest);
// SHA-256 as the default provider offers it, fetched once; null if it could not be fetched.
const EVP_MD* Sha256() noexcept;

inline std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline void WriteLe32(std::span<std::uint8_t> bytes, std::size_t offset,
                      std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Copies the first `count` bytes of `from` into `to` in reverse order; eight bytes at a time,
// as every block and number changes byte order on each call. Swapping a word's bytes reverses
// them in memory whatever the host's byte order.
inline void CopyReversed(const std::uint8_t* from, std::span<std::uint8_t> to,
                         std::size_t count) noexcept {
    const std::span<const std::uint8_t> in(from, count);
    const std::span<std::uint8_t> out = to.first(count);
    std::size_t done = 0;
    for (; count - done >= 8; done += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in.subspan(count - done - 8, 8).data(), 8);
        word = __builtin_bswap64(word);
        std::memcpy(out.subspan(done, 8).data(), &word, 8);
    }
    for (; done < count; ++done) {
        out[done] = in[count - 1 - done];
    }
}

// Empties this thread's libcrypto error queue, so that no failure of this layer is left for the
// host's next libcrypto call to find. Every call ends with it; looking at the queue costs far
// less than clearing an empty one.
inline void ClearErrors() noexcept {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

}  // namespace qarvex::platform::ossl
