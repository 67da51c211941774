// SHA-256 hash objects over advapi32, and signing and verification with them. These may run on
// one key from several threads at once (the provider allows it), so they take no key lock.
#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {
namespace {

// advapi32 wants a readable address even for zero bytes.
const BYTE* DataOrEmpty(std::span<const std::uint8_t> data) noexcept {
    // Static, so the returned address stays valid after the function returns.
    static const BYTE kNothing = 0;
    return data.empty() ? &kNothing : data.data();
}

}  // namespace

bool CreateHash(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                HashRef& hash) noexcept {
    // Cleared first, so every failure leaves the caller with 0; the found context stays alive
    // through the create, and AdoptHash destroys the hash itself when it cannot register it.
    hash = 0;
    const std::shared_ptr<windows::Context> context = windows::FindContext(provider);
    if (context == nullptr) {
        return false;
    }
    HCRYPTHASH made = 0;
    if (!CryptCreateHash(context->handle, algorithm, 0, flags, &made)) {
        return false;
    }
    return windows::AdoptHash(provider, context, made, hash);
}

bool HashData(HashRef hash, std::span<const std::uint8_t> data, std::uint32_t flags) noexcept {
    const std::shared_ptr<windows::Hash> object = windows::FindHash(hash);
    // Lengths go to advapi32 as DWORD, so a span longer than a DWORD can count is refused rather
    // than truncated.
    if (object == nullptr || !windows::FitsDword(data.size())) {
        return false;
    }
    return CryptHashData(object->handle, DataOrEmpty(data), static_cast<DWORD>(data.size()),
                         flags) != FALSE;
}

bool SignHash(HashRef hash, std::uint32_t keySpec, std::uint32_t flags,
              std::span<std::uint8_t> signature, std::uint32_t& length) noexcept {
    const std::shared_ptr<windows::Hash> object = windows::FindHash(hash);
    if (object == nullptr || !windows::FitsDword(signature.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(signature.size());
    // An empty span passes a null buffer, which asks only for the signature's size: the call
    // succeeds and length receives the size needed. The pair that signs is the context's pair
    // named by keySpec.
    if (!CryptSignHashA(object->handle, keySpec, nullptr, flags,
                        signature.empty() ? nullptr : signature.data(), &size)) {
        return false;
    }
    length = size;
    return true;
}

bool VerifySignature(HashRef hash, std::span<const std::uint8_t> signature, KeyRef key,
                     std::uint32_t flags) noexcept {
    // Both objects are held for the whole call, so destroying either number on another thread
    // meanwhile cannot free them; no key lock is taken.
    const std::shared_ptr<windows::Hash> hashObject = windows::FindHash(hash);
    const std::shared_ptr<windows::Key> keyObject = windows::FindKey(key);
    if (hashObject == nullptr || keyObject == nullptr || !windows::FitsDword(signature.size())) {
        return false;
    }
    return CryptVerifySignatureA(hashObject->handle, DataOrEmpty(signature),
                                 static_cast<DWORD>(signature.size()), keyObject->handle, nullptr,
                                 flags) != FALSE;
}

bool DestroyHash(HashRef hash) noexcept {
    return windows::RemoveHash(hash);
}

}  // namespace qarvex::platform
