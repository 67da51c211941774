// Contexts and key handles: the tables behind them and their life cycle.
#include <algorithm>
#include <new>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace ossl {

// The tables live for the whole process and are never destroyed: objects still in them at exit
// must not be released after libcrypto has cleaned itself up.
detail::HandleTable<ProviderObject>& Providers() {
    static auto* table = new detail::HandleTable<ProviderObject>();
    return *table;
}
detail::HandleTable<KeyObject>& Keys() {
    static auto* table = new detail::HandleTable<KeyObject>();
    return *table;
}
detail::HandleTable<HashObject>& Hashes() {
    static auto* table = new detail::HandleTable<HashObject>();
    return *table;
}

// Made when the library is loaded, not by a first call, which a fork from another thread could
// interrupt: the child would find the table still being made, by a thread it does not have.
[[maybe_unused]] const bool kTablesMadeAtLoad = (Providers(), Keys(), Hashes(), true);

// libcrypto cleans itself up from an exit handler of its own unless told not to before its
// first use; a host's exit handlers and static destructors that run after it would find every
// operation failing. Asked when the library is loaded, so libcrypto stays usable until the
// process ends (a host that initialised libcrypto itself first keeps its own choice).
[[maybe_unused]] const bool kCryptoLivesUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

RsaKeyPair::RsaKeyPair(PkeyPtr built) : key(std::move(built)) {
    BIGNUM* n = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        ClearErrors();
        throw std::bad_alloc();
    }
    const BnPtr owned(n);
    modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
}

bool AddKey(std::uint64_t providerHandle, std::shared_ptr<const RsaKeyPair> pair,
            bool privateExportable, KeyRef& key) {
    const auto provider = Providers().Find(providerHandle);
    if (!provider) {
        return false;
    }
    auto object = std::make_shared<KeyObject>();
    object->pair = pair;
    object->provider = providerHandle;
    object->privateExportable = privateExportable;

    std::lock_guard lock(provider->mutex);
    if (provider->released) {
        return false;
    }
    // Room first, so that once the key is in the table, recording it cannot fail.
    if (provider->keys.size() == provider->keys.capacity()) {
        provider->keys.reserve(std::max<std::size_t>(4, 2 * provider->keys.size()));
    }
    key = Keys().Insert(std::move(object));
    provider->keys.push_back(key);
    if (pair->hasPrivate) {
        provider->exchangePair = std::move(pair);
    }
    return true;
}

std::shared_ptr<const RsaKeyPair> ExchangePairOf(std::uint64_t providerHandle) {
    const auto provider = Providers().Find(providerHandle);
    if (!provider) {
        return nullptr;
    }
    std::lock_guard lock(provider->mutex);
    return provider->released ? nullptr : provider->exchangePair;
}

namespace {

bool NameIsEmpty(const char* name) noexcept {
    return name == nullptr || name[0] == '\0';
}

}  // namespace
}  // namespace ossl

using namespace ossl;

bool AcquireContext(ProviderHandle& provider, const char* container, const char* providerName,
                    std::uint32_t providerType, std::uint32_t flags) noexcept {
    try {
        provider = 0;
        // Contexts are never persisted, so the only container is the unnamed one.
        if (!NameIsEmpty(container) || !NameIsEmpty(providerName) || providerType != PROV_RSA_AES ||
            (flags != 0 && flags != CRYPT_NEWKEYSET)) {
            return false;
        }
        provider = Providers().Insert(std::make_shared<ProviderObject>());
        return true;
    } catch (...) {
        provider = 0;
        return false;
    }
}

bool ReleaseContext(ProviderHandle provider, std::uint32_t flags) noexcept {
    try {
        if (flags != 0) {
            return false;
        }
        const auto object = Providers().Remove(provider);
        if (!object) {
            return false;
        }
        std::vector<std::uint64_t> keys;
        {
            std::lock_guard lock(object->mutex);
            object->released = true;
            object->exchangePair.reset();
            keys.swap(object->keys);
        }
        for (const std::uint64_t key : keys) {
            Keys().Remove(key);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool GetKeyParam(KeyRef key, std::uint32_t param, std::span<std::uint8_t> data,
                 std::uint32_t& length, std::uint32_t flags) noexcept {
    try {
        length = 0;
        const auto object = Keys().Find(key);
        if (!object || param != KP_BLOCKLEN || flags != 0 || data.size() < 4) {
            return false;
        }
        WriteLe32(data, 0, object->pair->width * 8);
        length = 4;
        return true;
    } catch (...) {
        return false;
    }
}

bool DestroyKey(KeyRef key) noexcept {
    try {
        const auto object = Keys().Remove(key);
        if (!object) {
            return false;
        }
        if (const auto provider = Providers().Find(object->provider)) {
            std::lock_guard lock(provider->mutex);
            std::erase(provider->keys, key);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IsLiveProvider(ProviderHandle provider) noexcept {
    try {
        return Providers().Contains(provider);
    } catch (...) {
        return false;
    }
}

bool IsLiveKey(KeyRef key) noexcept {
    try {
        return Keys().Contains(key);
    } catch (...) {
        return false;
    }
}
}  // namespace qarvex::platform
