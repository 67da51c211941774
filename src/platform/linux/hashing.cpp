// SHA-256 hash objects.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace ossl {

std::array<std::uint8_t, kDigestSize> FinishHash(HashObject& hash) {
    std::lock_guard lock(hash.mutex);
    if (!hash.finished) {
        SHA256_Final(hash.digest.data(), &hash.state);
        hash.finished = true;
    }
    return hash.digest;
}

}  // namespace ossl

using namespace ossl;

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

bool DestroyHash(HashRef hash) noexcept {
    try {
        return Hashes().Remove(hash) != nullptr;
    } catch (...) {
        return false;
    }
}
}  // namespace qarvex::platform
