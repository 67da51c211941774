// The contexts that operations run through, and the working copies of private keys.
#include <atomic>
#include <new>
#include <utility>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform::ossl {

// Sets up the libcrypto contexts that operations run through and hands out per-thread working
// copies of private keys. ContextPool::Take reuses an idle context and only otherwise calls
// NewOperationContext, which opens a context on the key and initialises it for one operation,
// giving null when the provider refuses it. PrivateWorker::Acquire finds the calling thread's
// shard through ThisThreadsShard and ShardAt, replaces the shard's copy when it has none or has
// served kUsesPerCopy operations, and returns it shared. Drop empties the shard after a failed
// operation, so the next Acquire duplicates the key afresh.
PkeyCtxPtr NewOperationContext(EVP_PKEY* key, Operation operation) noexcept {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        return nullptr;
    }
    // Non-const because OSSL_PARAM_construct_utf8_string takes char*; a size of 0 has it measure
    // the string.
    char padding[] = OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
    char noPadding[] = OSSL_PKEY_RSA_PAD_MODE_NONE;
    char digest[] = "SHA256";
    int ok = 0;
    switch (operation) {
        case Operation::Encrypt: {
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, padding, 0),
                OSSL_PARAM_construct_end()};
            ok = EVP_PKEY_encrypt_init_ex(ctx.get(), params);
            break;
        }
        case Operation::Decrypt: {
            // The raw private operation: its outcome never depends on the padding (see
            // Decrypt), and no implicit rejection (OpenSSL 3.2 and later) applies to it.
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, noPadding, 0),
                OSSL_PARAM_construct_end()};
            ok = EVP_PKEY_decrypt_init_ex(ctx.get(), params);
            break;
        }
        case Operation::Sign:
        case Operation::Verify: {
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, padding, 0),
                OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            ok = operation == Operation::Sign ? EVP_PKEY_sign_init_ex(ctx.get(), params)
                                              : EVP_PKEY_verify_init_ex(ctx.get(), params);
            break;
        }
    }
    // Only 1 is success: the init calls return 0 or a negative value on failure, and the context
    // is then freed here.
    return ok == 1 ? std::move(ctx) : nullptr;
}

PkeyCtxPtr ContextPool::Take(EVP_PKEY* key) noexcept {
    if (PkeyCtxPtr ctx = idle_.Take()) {
        return ctx;
    }
    return NewOperationContext(key, operation_);
}

std::size_t ThisThreadsShard() noexcept {
    static std::atomic<std::size_t> next{0};
    // Each thread draws once, on its first call; the seventeenth thread wraps to shard 0 and
    // shares it with the first.
    thread_local const std::size_t shard =
        next.fetch_add(1, std::memory_order_relaxed) % PrivateWorker::kShards;
    return shard;
}

PrivateWorker::~PrivateWorker() {
    for (std::atomic<Shard*>& shard : shards_) {
        // Slots never filled hold null, which delete ignores; copies already handed out stay alive
        // through their shared_ptr.
        delete shard.load(std::memory_order_acquire);
    }
}

PrivateWorker::Shard* PrivateWorker::ShardAt(std::size_t index) noexcept {
    std::atomic<Shard*>& slot = shards_[index];
    Shard* shard = slot.load(std::memory_order_acquire);
    if (shard != nullptr) {
        return shard;
    }
    Shard* fresh = new (std::nothrow) Shard;
    if (fresh == nullptr) {
        return nullptr;
    }
    // If another thread filled the slot meanwhile, shard now holds its object and ours is
    // discarded, so both threads use one shard.
    if (!slot.compare_exchange_strong(shard, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return shard;
    }
    return fresh;
}

std::shared_ptr<WorkingCopy> PrivateWorker::Acquire(EVP_PKEY* numbers) noexcept {
    try {
        const std::size_t index = ThisThreadsShard();
        Shard* shard = ShardAt(index);
        if (shard == nullptr) {
            return nullptr;
        }
        std::lock_guard lock(shard->mutex);
        // Example: after a fresh copy, uses runs 1 to 32; the 33rd call finds 32 and makes a new
        // copy.
        if (!shard->current || shard->uses >= kUsesPerCopy) {
            // Reset first, so that if the dup fails the exhausted copy is not handed out again and
            // the next call retries.
            shard->current.reset();
            PkeyPtr copy(EVP_PKEY_dup(numbers));
            if (!copy) {
                return nullptr;
            }
            // A bad_alloc here reaches the catch below and leaves the shard empty.
            shard->current = std::make_shared<WorkingCopy>(std::move(copy), index);
            shard->uses = 0;
            shard->copiesMade.fetch_add(1, std::memory_order_relaxed);
        }
        ++shard->uses;
        return shard->current;
    } catch (...) {
        return nullptr;
    }
}

void PrivateWorker::Drop(const std::shared_ptr<WorkingCopy>& used) noexcept {
    if (!used) {
        return;
    }
    Shard* shard = shards_[used->shard].load(std::memory_order_acquire);
    std::lock_guard lock(shard->mutex);
    // A copy already replaced by a newer one is left alone; only the shard's current copy is
    // dropped.
    if (shard->current == used) {
        shard->current.reset();
    }
}

std::uint64_t PrivateWorker::CopiesMade() const noexcept {
    std::uint64_t made = 0;
    for (const std::atomic<Shard*>& slot : shards_) {
        if (const Shard* shard = slot.load(std::memory_order_acquire)) {
            // Relaxed reads: while other threads acquire, the sum is only a snapshot.
            made += shard->copiesMade.load(std::memory_order_relaxed);
        }
    }
    return made;
}

}  // namespace qarvex::platform::ossl
