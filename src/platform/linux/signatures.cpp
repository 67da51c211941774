// PKCS #1 v1.5 signatures with SHA-256: signing with a context's exchange pair, verifying.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

namespace {

using namespace ossl;

// EMSA-PKCS1-v1_5 with SHA-256 (RFC 8017, section 9.2) for a modulus of `width` bytes.
bool EncodeSignatureBlock(const std::array<std::uint8_t, kDigestSize>& digest, std::size_t width,
                          std::uint8_t* out) noexcept {
    if (width < kDigestInfoSize + kPkcs1Overhead) {
        return false;
    }
    const std::size_t padding = width - kDigestInfoSize - 3;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xFF, padding);
    out[2 + padding] = 0x00;
    std::memcpy(out + 3 + padding, kSha256DigestInfoPrefix.data(), kSha256DigestInfoPrefix.size());
    std::memcpy(out + 3 + padding + kSha256DigestInfoPrefix.size(), digest.data(), digest.size());
    return true;
}

}  // namespace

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
        if (signature.size() < width || width < kDigestInfoSize + kPkcs1Overhead) {
            return false;
        }
        const auto digest = FinishHash(*object);
        std::array<std::uint8_t, kDigestInfoSize> digestInfo{};
        std::copy(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end(),
                  digestInfo.begin());
        std::copy(digest.begin(), digest.end(),
                  digestInfo.begin() + static_cast<std::ptrdiff_t>(kSha256DigestInfoPrefix.size()));
        const auto rsa = pair->worker.Acquire(pair->rsa.get());
        if (!rsa) {
            ERR_clear_error();
            return false;
        }
        Block out;
        const int written =
            RSA_private_encrypt(static_cast<int>(digestInfo.size()), digestInfo.data(), out.data(),
                                rsa.get(), RSA_PKCS1_PADDING);
        if (written != static_cast<int>(width)) {
            pair->worker.Drop(rsa);
            ERR_clear_error();
            return false;
        }
        CopyReversed(out.data(), signature, width);
        return true;
    } catch (...) {
        ERR_clear_error();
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
        if (signature.size() != width) {
            return false;
        }
        Block expected;
        if (!EncodeSignatureBlock(FinishHash(*hashObject), width, expected.data())) {
            return false;
        }
        Block value;
        Block recovered;
        CopyReversed(signature.data(), std::span<std::uint8_t>(value.data(), width), width);
        // RSA_NO_PADDING refuses a value not below the modulus; the whole encoded block is then
        // compared, so exactly one encoding is accepted.
        const int recoveredLength =
            RSA_public_decrypt(static_cast<int>(width), value.data(), recovered.data(),
                               pair.rsa.get(), RSA_NO_PADDING);
        if (recoveredLength != static_cast<int>(width)) {
            ERR_clear_error();
            return false;
        }
        return CRYPTO_memcmp(recovered.data(), expected.data(), width) == 0;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}
}  // namespace qarvex::platform
