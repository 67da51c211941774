// PKCS #1 v1.5 signatures with SHA-256: signing with a context's exchange pair, verifying.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

using namespace ossl;

bool SignHash(HashRef hash, std::uint32_t keySpec, std::uint32_t flags,
              std::span<std::uint8_t> signature, std::uint32_t& length) noexcept {
    try {
        const auto object = Hashes().Find(hash);
        if (!object || keySpec != AT_KEYEXCHANGE || flags != 0) {
            return false;
        }
        const auto pair = ExchangePairOf(object->provider);
        if (!pair || !pair->hasPrivate) {
            return false;
        }
        const std::size_t width = pair->width;
        length = static_cast<std::uint32_t>(width);
        if (signature.empty()) {
            return true;
        }
        std::array<std::uint8_t, kDigestSize> digest{};
        if (signature.size() < width || width < kMinSigningWidth || !FinishHash(*object, digest)) {
            return false;
        }
        const auto copy = pair->worker.Acquire(pair->key.get());
        PkeyCtxPtr ctx = copy ? copy->signing.Take(copy->key.get()) : nullptr;
        if (!ctx) {
            ClearErrors();
            return false;
        }
        Block out;
        std::size_t written = width;
        if (EVP_PKEY_sign(ctx.get(), out.data(), &written, digest.data(), digest.size()) != 1 ||
            written != width) {
            // Nothing the caller passes makes a signature fail: the copy's state is in doubt.
            pair->worker.Drop(copy);
            ClearErrors();
            return false;
        }
        copy->signing.GiveBack(std::move(ctx));
        CopyReversed(out.data(), signature, width);
        return true;
    } catch (...) {
        ClearErrors();
        return false;
    }
}

bool VerifySignature(HashRef hash, std::span<const std::uint8_t> signature, KeyRef key,
                     std::uint32_t flags) noexcept {
    try {
        const auto hashObject = Hashes().Find(hash);
        const auto keyObject = Keys().Find(key);
        if (!hashObject || !keyObject || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *keyObject->pair;
        const std::size_t width = pair.width;
        std::array<std::uint8_t, kDigestSize> digest{};
        if (signature.size() != width || width < kMinSigningWidth ||
            !FinishHash(*hashObject, digest)) {
            return false;
        }
        Block value;
        CopyReversed(signature.data(), std::span<std::uint8_t>(value.data(), width), width);
        PkeyCtxPtr ctx = pair.verification.Take(pair.key.get());
        if (!ctx) {
            ClearErrors();
            return false;
        }
        // libcrypto refuses a value not below the modulus, and compares the whole encoded block
        // with the one it builds for the digest: exactly one encoding is accepted.
        const int verdict =
            EVP_PKEY_verify(ctx.get(), value.data(), width, digest.data(), digest.size());
        ClearErrors();
        // A signature that does not verify is the caller's; the context serves on either way.
        if (verdict >= 0) {
            pair.verification.GiveBack(std::move(ctx));
        }
        return verdict == 1;
    } catch (...) {
        ClearErrors();
        return false;
    }
}

}  // namespace qarvex::platform
