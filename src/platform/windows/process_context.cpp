// The process's one verification context.
//
// What the CryptoAPI allows to share (Microsoft, "Threading Issues with Cryptographic Service
// Providers"): a verification context may be used by any number of threads at once, so every
// public key is imported into this one context and every hash object is made in it. A key
// handle belongs to the object it was made for; encryption and decryption on one key never
// overlap (key_use.cpp takes the key's lock); a hash object serves one call on one thread and
// is destroyed before the call returns. A context holds one key-exchange pair, with which it
// signs: keys whose pair a context must hold (private keys, generated pairs) get a context of
// their own (OwnContext in crypto_handles.cpp).
//
// Acquired on first use. Threads that arrive together may each acquire one; the first to
// publish its context wins and the others release theirs, so the process keeps exactly one. A
// failed acquisition leaves nothing behind, and the next call tries again. Released at
// FreeLibrary (dll_main.cpp), after the keys still made in it are destroyed; never at process
// exit, where Windows forbids calling into other DLLs.
#include <atomic>

#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {
namespace windows {
namespace {

std::atomic<HCRYPTPROV> processContext{0};

}  // namespace

HCRYPTPROV AcquireVerificationContext() noexcept {
    HCRYPTPROV acquired = 0;
    if (!CryptAcquireContextA(&acquired, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT)) {
        return 0;
    }
    return acquired;
}

HCRYPTPROV ProcessContext() noexcept {
    HCRYPTPROV current = processContext.load(std::memory_order_acquire);
    if (current != 0) {
        return current;
    }
    const HCRYPTPROV acquired = AcquireVerificationContext();
    if (acquired == 0) {
        return 0;
    }
    if (!processContext.compare_exchange_strong(current, acquired, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        // Another thread published its context first: that one is the process's.
        CryptReleaseContext(acquired, 0);
        return current;
    }
    return acquired;
}

}  // namespace windows

void ReleaseProcessContext() noexcept {
    const HCRYPTPROV current = windows::processContext.exchange(0, std::memory_order_acq_rel);
    if (current != 0) {
        windows::ReleaseProcessContextKeys(current);
    }
}

}  // namespace qarvex::platform
