// PKCS #1 v1.5 encryption and decryption.
#include <cstring>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

using namespace ossl;

namespace {

// Whether the error that libcrypto recorded for a failed decryption is the ciphertext's own
// (bad padding, a value not below the modulus) rather than a failure inside the operation,
// which may have left the copy's cached state half-updated. Unknown errors, and none at all
// (the error queue itself may lack memory), count as failures inside.
bool FailedOnTheCiphertext(unsigned long error) noexcept {
    if (ERR_GET_LIB(error) != ERR_LIB_RSA) {
        return false;
    }
    const int reason = ERR_GET_REASON(error);
    return reason == RSA_R_PKCS_DECODING_ERROR || reason == RSA_R_DATA_TOO_LARGE_FOR_MODULUS;
}

}  // namespace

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
        PkeyCtxPtr ctx = pair.encryption.Take(pair.key.get());
        Block out;
        std::size_t written = width;
        if (!ctx ||
            EVP_PKEY_encrypt(ctx.get(), out.data(), &written, buffer.data(), dataLength) != 1 ||
            written != width) {
            ClearErrors();
            return false;
        }
        pair.encryption.GiveBack(std::move(ctx));
        CopyReversed(out.data(), buffer, width);
        dataLength = static_cast<std::uint32_t>(width);
        return true;
    } catch (...) {
        ClearErrors();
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
        Block cipher;
        SecretBlock plain(width);
        CopyReversed(buffer.data(), std::span<std::uint8_t>(cipher.data(), width), width);
        const auto copy = pair.worker.Acquire(pair.key.get());
        PkeyCtxPtr ctx = copy ? copy->decryption.Take(copy->key.get()) : nullptr;
        if (!ctx) {
            ClearErrors();
            return false;
        }
        // The context checks the padding in constant time and, with implicit rejection turned
        // off, answers a bad one with a failure, never with a substitute plaintext.
        std::size_t plainLength = width;
        const bool decrypted =
            EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLength, cipher.data(), width) == 1 &&
            plainLength <= width - kPkcs1Overhead;
        if (decrypted || FailedOnTheCiphertext(ERR_peek_last_error())) {
            // A ciphertext that does not decrypt leaves the copy and the context as they were;
            // both go on serving, so that the next call costs the same either way.
            copy->decryption.GiveBack(std::move(ctx));
        } else {
            pair.worker.Drop(copy);
        }
        ClearErrors();
        if (!decrypted) {
            return false;
        }
        std::memcpy(buffer.data(), plain.data(), plainLength);
        dataLength = static_cast<std::uint32_t>(plainLength);
        return true;
    } catch (...) {
        ClearErrors();
        return false;
    }
}

}  // namespace qarvex::platform
