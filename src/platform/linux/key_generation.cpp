// Key pair generation.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

using namespace ossl;

bool GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
            KeyRef& key) noexcept {
    try {
        key = 0;
        const std::uint32_t exportFlags = CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE;
        std::uint32_t bits = flags >> 16;
        if (bits == 0) {
            bits = kDefaultGenerateBits;
        }
        if ((algorithm != AT_KEYEXCHANGE && algorithm != CALG_RSA_KEYX) ||
            (flags & 0xFFFF & ~exportFlags) != 0 || bits < kMinGenerateBits || bits > kMaxBits ||
            bits % 8 != 0 || !Providers().Contains(provider)) {
            return false;
        }
        RsaPtr rsa(RSA_new());
        BnPtr e(BN_new());
        if (!rsa || !e || BN_set_word(e.get(), kGeneratedExponent) != 1 ||
            RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr) != 1 ||
            static_cast<std::uint32_t>(RSA_bits(rsa.get())) != bits) {
            ERR_clear_error();
            return false;
        }
        auto pair = std::make_shared<RsaKeyPair>();
        pair->width = static_cast<std::uint32_t>(RSA_size(rsa.get()));
        pair->rsa = std::move(rsa);
        pair->hasPrivate = true;
        // Nothing outlives the handles here, so a key that may be exported while its handle is
        // open (archivable) may be exported whenever it can be reached at all.
        return AddKey(provider, std::move(pair), (flags & exportFlags) != 0, key);
    } catch (...) {
        ERR_clear_error();
        key = 0;
        return false;
    }
}
}  // namespace qarvex::platform
