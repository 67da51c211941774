#include "ops/rsa_ops.h"

#include <algorithm>
#include <array>
#include <limits>

#include "codec/base64.h"
#include "codec/byte_order.h"
#include "common/call_residue.h"
#include "platform/platform.h"

namespace qarvex {
namespace {

// The bytes PKCS #1 v1.5 encryption padding takes at the least: 00 02, eight non-zero bytes, 00.
constexpr std::uint32_t kPkcs1Overhead = 11;

// The key's modulus length in bytes, 0 when the platform does not tell it. The query's own
// result is not tested: a buffer left at zero reads as 0.
std::uint32_t BlockBytes(platform::KeyRef key) {
    std::array<std::uint8_t, 4> bits{};
    std::uint32_t length = static_cast<std::uint32_t>(bits.size());
    platform::GetKeyParam(key, platform::KP_BLOCKLEN, bits, length, 0);
    const std::uint32_t bitCount =
        static_cast<std::uint32_t>(bits[0]) | static_cast<std::uint32_t>(bits[1]) << 8 |
        static_cast<std::uint32_t>(bits[2]) << 16 | static_cast<std::uint32_t>(bits[3]) << 24;
    return bitCount / 8;
}

// A SHA-256 hash object on a provider context, destroyed on every path out of the call.
class HashObject {
  public:
    explicit HashObject(platform::ProviderHandle provider) noexcept {
        if (!platform::CreateHash(provider, platform::CALG_SHA_256, 0, hash_)) {
            hash_ = 0;
        }
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    ~HashObject() { Destroy(); }

    bool Created() const noexcept { return hash_ != 0; }
    platform::HashRef Get() const noexcept { return hash_; }
    void Destroy() noexcept {
        if (hash_ != 0) {
            platform::DestroyHash(hash_);
            hash_ = 0;
        }
    }

  private:
    platform::HashRef hash_ = 0;
};

}  // namespace

ByteString EncryptText(KeyHandle handle, ByteView message) {
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return {};
    }
    const std::uint32_t k = BlockBytes(key);
    if (k == 0 || message.size() > std::numeric_limits<std::uint32_t>::max() - k) {
        return {};
    }
    // The message followed by k zero bytes: room for the ciphertext whatever the message length.
    ByteString buffer;
    buffer.reserve(message.size() + k);
    Append(buffer, message);
    buffer.resize(message.size() + k, 0x00);
    auto dataLength = static_cast<std::uint32_t>(message.size());
    if (!platform::Encrypt(key, true, 0, buffer, dataLength) || dataLength > buffer.size()) {
        return {};
    }
    // The platform writes little-endian; hosts get the big-endian block.
    const auto ciphertext = std::span(buffer).first(dataLength);
    ReverseInPlace(ciphertext);
    return Base64Encode(ciphertext);
}

ByteString DecryptText(KeyHandle handle, ByteView base64Ciphertext) {
    // The private operation leaves pieces of the key's numbers in vector registers and in the
    // frames below (see call_residue.h); declared first, so that it acts last.
    const CallResidueWiper wiper;
    ByteString block = Base64Decode(base64Ciphertext);
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return {};
    }
    const std::uint32_t k = BlockBytes(key);
    // Exactly one block: a ciphertext is never padded, cut or split.
    if (k == 0 || block.size() != k) {
        return {};
    }
    ReverseInPlace(block);
    std::uint32_t dataLength = k;
    // PKCS #1 v1.5 puts at least eight padding bytes and three marker bytes around a message,
    // so no valid block holds more than k - 11 bytes of it. Some providers (Wine's) accept a
    // shorter padding string; the rule is kept here so that it holds whatever the platform.
    if (!platform::Decrypt(key, true, 0, block, dataLength) || dataLength > block.size() ||
        k < kPkcs1Overhead || dataLength > k - kPkcs1Overhead) {
        return {};
    }
    // The result is a text: it ends at the plaintext's first zero byte.
    const auto plaintextEnd = block.begin() + dataLength;
    block.erase(std::find(block.begin(), plaintextEnd, 0x00), block.end());
    return block;
}

ByteString SignText(KeyHandle handle, ByteView message) {
    // As for decryption: the private operation's residue is wiped on the way out.
    const CallResidueWiper wiper;
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return {};
    }
    HashObject hash(provider);
    if (!hash.Created() || !platform::HashData(hash.Get(), message, 0)) {
        return {};
    }
    std::uint32_t length = 0;
    if (!platform::SignHash(hash.Get(), platform::AT_KEYEXCHANGE, 0, {}, length) || length == 0) {
        return {};
    }
    ByteString signature(length, 0x00);
    if (!platform::SignHash(hash.Get(), platform::AT_KEYEXCHANGE, 0, signature, length) ||
        length > signature.size()) {
        return {};
    }
    hash.Destroy();
    signature.resize(length);
    ReverseInPlace(signature);
    return Base64Encode(signature);
}

std::int32_t VerifyText(KeyHandle handle, ByteView message, ByteView base64Signature) {
    platform::ProviderHandle provider = 0;
    platform::KeyRef key = 0;
    if (!LookupKeyHandle(handle, provider, key)) {
        return 0;
    }
    HashObject hash(provider);
    if (!hash.Created() || !platform::HashData(hash.Get(), message, 0)) {
        return 0;
    }
    ByteString signature = Base64Decode(base64Signature);
    ReverseInPlace(signature);
    const bool valid = platform::VerifySignature(hash.Get(), signature, key, 0);
    hash.Destroy();
    return valid ? 1 : 0;
}

}  // namespace qarvex
