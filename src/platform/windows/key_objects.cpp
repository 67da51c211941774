// Keys over advapi32: made by import or generation, and destroyed.
#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {

// advapi32 takes private numbers as they come: primes that are not the modulus's factors, or
// CRT numbers that do not belong to them, would import and then give wrong plaintexts and
// signatures. The core refuses such numbers before it lays out a blob (keys/key_consistency.h).
bool ImportKey(ProviderHandle provider, std::span<const std::uint8_t> blob, std::uint32_t flags,
               KeyRef& key) noexcept {
    key = 0;
    if (blob.empty() || !windows::FitsDword(blob.size())) {
        return false;
    }
    // A private blob becomes its context's key-exchange pair.
    const std::shared_ptr<windows::Context> context =
        blob[0] == PRIVATEKEYBLOB ? windows::OwnContext(provider) : windows::FindContext(provider);
    if (context == nullptr) {
        return false;
    }
    HCRYPTKEY made = 0;
    if (!CryptImportKey(context->handle, blob.data(), static_cast<DWORD>(blob.size()), 0, flags,
                        &made)) {
        return false;
    }
    return windows::AdoptKey(provider, context, made, key);
}

bool GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
            KeyRef& key) noexcept {
    key = 0;
    // The pair made becomes its context's key-exchange pair.
    const std::shared_ptr<windows::Context> context = windows::OwnContext(provider);
    if (context == nullptr) {
        return false;
    }
    HCRYPTKEY made = 0;
    if (!CryptGenKey(context->handle, algorithm, flags, &made)) {
        return false;
    }
    return windows::AdoptKey(provider, context, made, key);
}

bool DestroyKey(KeyRef key) noexcept {
    return windows::RemoveKey(key);
}

bool IsLiveKey(KeyRef key) noexcept {
    return windows::FindKey(key) != nullptr;
}

}  // namespace qarvex::platform
