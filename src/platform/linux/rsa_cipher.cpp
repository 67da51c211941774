// PKCS #1 v1.5 encryption and decryption.
#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

using namespace ossl;

bool Encrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || !final || flags != 0) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        const std::size_t width = pair.width;
        if (buffer.size() < width || dataLength > width - kPkcs1Overhead) {
            return false;
        }
        Block out;
        const int written = RSA_public_encrypt(static_cast<int>(dataLength), buffer.data(),
                                               out.data(), pair.rsa.get(), RSA_PKCS1_PADDING);
        if (written != static_cast<int>(width)) {
            ERR_clear_error();
            return false;
        }
        CopyReversed(out.data(), buffer, width);
        dataLength = static_cast<std::uint32_t>(width);
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

bool Decrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    try {
        const auto object = Keys().Find(key);
        if (!object || !final || flags != 0 || !object->pair->hasPrivate) {
            return false;
        }
        const RsaKeyPair& pair = *object->pair;
        const std::size_t width = pair.width;
        if (dataLength != width || buffer.size() < width) {
            return false;
        }
        // The raw RSA result is checked by OpenSSL's own constant-time PKCS #1 v1.5 (type 2)
        // padding check. Done in two steps, so no libcrypto version substitutes a synthetic
        // plaintext for a bad padding (implicit rejection, OpenSSL 3.2 and later).
        Block cipher;
        SecretBlock encoded(width);
        SecretBlock plain(width);
        CopyReversed(buffer.data(), std::span<std::uint8_t>(cipher.data(), width), width);
        const auto rsa = pair.worker.Acquire(pair.rsa.get());
        if (!rsa) {
            ERR_clear_error();
            return false;
        }
        int plainLength = -1;
        if (RSA_private_decrypt(static_cast<int>(width), cipher.data(), encoded.data(), rsa.get(),
                                RSA_NO_PADDING) == static_cast<int>(width)) {
            plainLength = RSA_padding_check_PKCS1_type_2(plain.data(), static_cast<int>(width),
                                                         encoded.data(), static_cast<int>(width),
                                                         static_cast<int>(width));
        } else {
            pair.worker.Drop(rsa);
        }
        ERR_clear_error();
        if (plainLength < 0) {
            return false;
        }
        std::memcpy(buffer.data(), plain.data(), static_cast<std::size_t>(plainLength));
        dataLength = static_cast<std::uint32_t>(plainLength);
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}
}  // namespace qarvex::platform
