// The uses of a key that the provider does not allow to overlap on one key handle: export, key
// parameters, encryption and decryption. Each holds the key's lock for the whole advapi32 call.
#include "platform/windows/crypto_handles.h"

namespace qarvex::platform {

// An empty buffer passes null, which asks advapi32 only for the blob's size: the call succeeds and
// length receives that size. The lock covers only the advapi32 call.
bool ExportKey(KeyRef key, std::uint32_t blobType, std::uint32_t flags,
               std::span<std::uint8_t> buffer, std::uint32_t& length) noexcept {
    const std::shared_ptr<windows::Key> object = windows::FindKey(key);
    if (object == nullptr || !windows::FitsDword(buffer.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(buffer.size());
    {
        const std::lock_guard lock(object->use);
        if (!CryptExportKey(object->handle, 0, blobType, flags,
                            buffer.empty() ? nullptr : buffer.data(), &size)) {
            return false;
        }
    }
    length = size;
    return true;
}

bool GetKeyParam(KeyRef key, std::uint32_t param, std::span<std::uint8_t> data,
                 std::uint32_t& length, std::uint32_t flags) noexcept {
    const std::shared_ptr<windows::Key> object = windows::FindKey(key);
    // An empty buffer is refused, so no size query goes through this function.
    if (object == nullptr || data.empty() || !windows::FitsDword(data.size())) {
        return false;
    }
    DWORD size = static_cast<DWORD>(data.size());
    {
        const std::lock_guard lock(object->use);
        if (!CryptGetKeyParam(object->handle, param, data.data(), &size, flags)) {
            return false;
        }
    }
    length = size;
    return true;
}

// dataLength is the plaintext length in buffer and buffer.size() is its capacity. With final set
// and the default padding, a block cipher pads, so 16 bytes of AES plaintext grow to 32. When the
// capacity is short, the call fails and dataLength is left as it was.
bool Encrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    const std::shared_ptr<windows::Key> object = windows::FindKey(key);
    if (object == nullptr || buffer.empty() || dataLength > buffer.size() ||
        !windows::FitsDword(buffer.size())) {
        return false;
    }
    DWORD size = dataLength;
    {
        const std::lock_guard lock(object->use);
        if (!CryptEncrypt(object->handle, 0, final ? TRUE : FALSE, flags, buffer.data(), &size,
                          static_cast<DWORD>(buffer.size()))) {
            return false;
        }
    }
    // dataLength is only ever set to a length within the span.
    if (size > buffer.size()) {
        return false;
    }
    dataLength = size;
    return true;
}

// Decryption works in place within dataLength bytes, and with final set it strips the padding, so
// 32 bytes of ciphertext can come back as 16.
bool Decrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept {
    const std::shared_ptr<windows::Key> object = windows::FindKey(key);
    if (object == nullptr || buffer.empty() || dataLength > buffer.size()) {
        return false;
    }
    DWORD size = dataLength;
    {
        const std::lock_guard lock(object->use);
        if (!CryptDecrypt(object->handle, 0, final ? TRUE : FALSE, flags, buffer.data(), &size)) {
            return false;
        }
    }
    // A result longer than its input is refused, so dataLength never grows.
    if (size > dataLength) {
        return false;
    }
    dataLength = size;
    return true;
}

}  // namespace qarvex::platform
