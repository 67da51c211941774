// PKCS #1 v1.5 encryption and decryption; the decryption padding is checked here.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/linux/openssl_objects.h"

namespace qarvex::platform {

using namespace ossl;

namespace {

// Masks for the padding check: all bits set for true, none for false. The empty assembly
// statement hides the value from the optimiser, so that no comparison below becomes a branch.
std::uint32_t Opaque(std::uint32_t value) noexcept {
    __asm__("" : "+r"(value));
    return value;
}
std::uint32_t IsZero(std::uint32_t x) noexcept {
    return Opaque(0u - ((~x & (x - 1)) >> 31));
}
std::uint32_t Equals(std::uint32_t a, std::uint32_t b) noexcept {
    return IsZero(a ^ b);
}
// For a and b below 2^31.
std::uint32_t Below(std::uint32_t a, std::uint32_t b) noexcept {
    return Opaque(0u - ((a - b) >> 31));
}
std::uint32_t Select(std::uint32_t mask, std::uint32_t a, std::uint32_t b) noexcept {
    return (mask & a) | (~mask & b);
}

// Where the message starts in an encryption block EM = 00 02 PS 00 M of `width` bytes, with
// PS at least eight non-zero bytes; 0 when EM is not such a block. Every byte is read, and
// nothing the block holds decides a branch or an address: only the final answer tells
// whether it was well formed, and where M starts only when it was.
std::size_t MessageOffset(const std::uint8_t* em, std::size_t width) noexcept {
    std::uint32_t good = Equals(em[0], 0) & Equals(em[1], 2);
    std::uint32_t separator = 0;
    std::uint32_t looking = ~0u;
    for (std::size_t i = 2; i < width; ++i) {
        const std::uint32_t zero = IsZero(em[i]);
        separator = Select(looking & zero, static_cast<std::uint32_t>(i), separator);
        looking &= ~zero;
    }
    good &= ~looking & ~Below(separator, 2 + 8);
    return Select(good, separator + 1, 0);
}

// Whether 1 < c < n - 1 for the big-endian value c of the modulus n's width. No other value
// is the ciphertext of a valid block: 0, 1 and n - 1 are their own plaintexts, and nothing is
// at n or above. Anyone who holds the public key can tell, so these are refused before the key
// is touched, whatever the provider would do with them (the FIPS provider refuses them in the
// raw operation itself, as SP 800-56B asks, and its failure must not count as the key's). n is
// odd: n - 1 differs from n in its last byte alone.
bool StrictlyInside(const std::uint8_t* c, const std::vector<std::uint8_t>& n) noexcept {
    const std::size_t last = n.size() - 1;
    const bool aboveOne =
        std::any_of(c, c + last, [](std::uint8_t byte) { return byte != 0; }) || c[last] > 1;
    const int high = std::memcmp(c, n.data(), last);
    const bool belowNMinusOne = high < 0 || (high == 0 && c[last] + 1 < n[last]);
    return aboveOne && belowNMinusOne;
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
        CopyReversed(buffer.data(), std::span<std::uint8_t>(cipher.data(), width), width);
        if (!StrictlyInside(cipher.data(), pair.modulus)) {
            return false;
        }
        // A ciphertext that does not decrypt must leave the key's working state exactly as a
        // good one does: were the working copy renewed after a bad padding alone, the next
        // call would take longer, and whoever times it would learn whether the previous
        // ciphertext was well padded (Bleichenbacher's oracle).
        //
        // So libcrypto only raises the value to the private power, without padding, and the
        // padding is checked here afterwards, in constant time and with no state. The raw
        // operation's outcome never depends on the padding: on a value that passed the check
        // above it fails only inside (an allocation, the blinding, the provider), and a failure
        // inside may leave the copy's cached state half-updated, so then the copy is dropped.
        // Whether the copy and its context serve on is decided from that outcome alone; the error
        // queue, which differs between OpenSSL versions and stays empty under the FIPS
        // provider, is never consulted.
        const auto copy = pair.worker.Acquire(pair.key.get());
        PkeyCtxPtr ctx = copy ? copy->decryption.Take(copy->key.get()) : nullptr;
        if (!ctx) {
            ClearErrors();
            return false;
        }
        SecretBlock encoded(width);
        std::size_t encodedLength = width;
        const bool raised = EVP_PKEY_decrypt(ctx.get(), encoded.data(), &encodedLength,
                                             cipher.data(), width) == 1 &&
                            encodedLength == width;
        if (raised) {
            copy->decryption.GiveBack(std::move(ctx));
        } else {
            pair.worker.Drop(copy);
        }
        ClearErrors();
        const std::size_t offset = raised ? MessageOffset(encoded.data(), width) : 0;
        if (offset == 0) {
            return false;
        }
        const std::size_t plainLength = width - offset;
        std::memcpy(buffer.data(), encoded.data() + offset, plainLength);
        dataLength = static_cast<std::uint32_t>(plainLength);
        return true;
    } catch (...) {
        ClearErrors();
        return false;
    }
}

}  // namespace qarvex::platform
