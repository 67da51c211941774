// Provider contexts over advapi32.
//
// Every context is a verification context (CRYPT_VERIFYCONTEXT): it holds its keys for its own
// lifetime and nothing is stored in, or taken from, the key containers of the user's profile.
// The provider is named: the user's default for a provider type is a setting that a third-party
// provider can take over, and the keys and texts handed to it must not go elsewhere.
//
// A context of the system's RSA and AES provider is a new number for the process's one context
// (process_context.cpp): acquiring a CryptoAPI context costs far more than importing a public
// key into one. Releasing the number releases the keys made in it, not the process's context.
#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {

bool AcquireContext(ProviderHandle& provider, const char* container, const char* providerName,
                    std::uint32_t providerType, std::uint32_t flags) noexcept {
    provider = 0;
    // Only the unnamed container is served, as a verification context; CRYPT_NEWKEYSET asks
    // for a stored container to be created, which such a context never needs.
    if (container != nullptr && container[0] != '\0') {
        return false;
    }
    const bool systemProvider = providerName == nullptr || providerName[0] == '\0';
    const DWORD extra = flags & ~static_cast<DWORD>(CRYPT_NEWKEYSET);
    if (systemProvider && providerType == PROV_RSA_AES && extra == 0) {
        const HCRYPTPROV process = windows::ProcessContext();
        provider = process == 0 ? 0 : windows::AdoptProcessContext(process);
        return provider != 0;
    }
    const char* name = systemProvider ? MS_ENH_RSA_AES_PROV_A : providerName;
    HCRYPTPROV acquired = 0;
    if (!CryptAcquireContextA(&acquired, nullptr, name, providerType,
                              extra | CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    provider = windows::AdoptContext(acquired);
    return provider != 0;
}

bool ReleaseContext(ProviderHandle provider, std::uint32_t flags) noexcept {
    return flags == 0 && windows::RemoveContext(provider);
}

bool IsLiveProvider(ProviderHandle provider) noexcept {
    return windows::FindContext(provider) != nullptr;
}

}  // namespace qarvex::platform
