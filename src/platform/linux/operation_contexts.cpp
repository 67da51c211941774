// The contexts that operations run through, and the working copies of private keys.
#include <utility>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform::ossl {

PkeyCtxPtr NewOperationContext(EVP_PKEY* key, Operation operation) noexcept {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        return nullptr;
    }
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
    return ok == 1 ? std::move(ctx) : nullptr;
}

PkeyCtxPtr ContextPool::Take(EVP_PKEY* key) noexcept {
    if (PkeyCtxPtr ctx = idle_.Take()) {
        return ctx;
    }
    return NewOperationContext(key, operation_);
}

std::shared_ptr<WorkingCopy> PrivateWorker::Acquire(EVP_PKEY* numbers) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (!current_ || uses_ >= kUsesPerCopy) {
            current_.reset();
            PkeyPtr copy(EVP_PKEY_dup(numbers));
            if (!copy) {
                return nullptr;
            }
            current_ = std::make_shared<WorkingCopy>(std::move(copy));
            uses_ = 0;
            copiesMade_.fetch_add(1, std::memory_order_relaxed);
        }
        ++uses_;
        return current_;
    } catch (...) {
        return nullptr;
    }
}

void PrivateWorker::Drop(const std::shared_ptr<WorkingCopy>& used) noexcept {
    std::lock_guard lock(mutex_);
    if (current_ == used) {
        current_.reset();
    }
}

}  // namespace qarvex::platform::ossl
