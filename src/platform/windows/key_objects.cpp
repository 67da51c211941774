// Keys over advapi32: made by import or generation, and destroyed.
#include <cstring>
#include <vector>

#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {
namespace {

// advapi32 takes private numbers as they come: primes that are not the modulus's factors, or
// CRT numbers that do not belong to them, import and then give wrong plaintexts and invalid
// signatures. One encryption with the public half, undone by the private half, shows whether
// the private operations agree with the public key. The key is not shared yet: no lock.
bool PrivateHalfAgrees(HCRYPTKEY key) noexcept {
    DWORD bits = 0;
    DWORD size = sizeof bits;
    if (!CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &size, 0) ||
        bits < 8 * 16) {
        return false;
    }
    static constexpr BYTE kProbe[] = {'q', 'a', 'r', 'v', 'e', 'x'};
    try {
        std::vector<BYTE> buffer(bits / 8);
        std::memcpy(buffer.data(), kProbe, sizeof kProbe);
        DWORD length = sizeof kProbe;
        return CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length,
                            static_cast<DWORD>(buffer.size())) &&
               CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &length) && length == sizeof kProbe &&
               std::memcmp(buffer.data(), kProbe, length) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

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
    if (blob[0] == PRIVATEKEYBLOB && !PrivateHalfAgrees(made)) {
        CryptDestroyKey(made);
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
