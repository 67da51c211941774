// The platform layer's key import given any blob. A blob it takes is a key that reports its
// size, exports the very same blob and encrypts; with a private half whose numbers form one key
// (the core checks them before an import lays out a blob; this layer takes them as they come)
// it decrypts what it encrypted and signs what it verifies. Releasing the context kills the key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "blob_check.h"
#include "keygen/key_export.h"
#include "keys/key_consistency.h"
#include "platform/platform.h"

using namespace qarvex;
using qarvex::fuzz::Equal;

namespace {

ByteString Export(platform::KeyRef key, std::uint32_t type) {
    std::uint32_t length = 0;
    if (!platform::ExportKey(key, type, 0, {}, length)) {
        return {};
    }
    ByteString blob(length, 0xEE);
    FUZZ_CHECK(platform::ExportKey(key, type, 0, blob, length));
    FUZZ_CHECK(length == blob.size());
    return blob;
}

void CheckWorkingKey(platform::ProviderHandle provider, platform::KeyRef key, ByteView blob) {
    const bool isPrivate = blob[0] == platform::PRIVATEKEYBLOB;
    const std::uint32_t bits = fuzz::ReadLe32(blob, 12);
    const std::size_t width = bits / 8;

    std::array<std::uint8_t, 4> param{};
    std::uint32_t length = 4;
    FUZZ_CHECK(platform::GetKeyParam(key, platform::KP_BLOCKLEN, param, length, 0));
    FUZZ_CHECK(length == 4 && fuzz::ReadLe32(param, 0) == bits);

    // The public blob is the header with the public template and the modulus field.
    ByteString expectedPublic = ToBytes(blob.first(20 + width));
    expectedPublic[0] = platform::PUBLICKEYBLOB;
    expectedPublic[11] = '1';
    FUZZ_CHECK(Equal(Export(key, platform::PUBLICKEYBLOB), expectedPublic));
    if (isPrivate) {
        FUZZ_CHECK(Equal(Export(key, platform::PRIVATEKEYBLOB), blob));
    }

    const std::uint8_t message[] = {'q', 0x00, 0xFF};
    ByteString buffer(sizeof message + width, 0x00);
    std::copy(std::begin(message), std::end(message), buffer.begin());
    std::uint32_t dataLength = sizeof message;
    FUZZ_CHECK(platform::Encrypt(key, true, 0, buffer, dataLength));
    FUZZ_CHECK(dataLength == width);
    if (!isPrivate) {
        FUZZ_CHECK(!platform::Decrypt(key, true, 0, buffer, dataLength));
        return;
    }
    RsaKeyParts parts;
    if (!ParsePrivateKeyBlob(blob, parts) || !PrivateNumbersConsistent(parts)) {
        return;
    }
    FUZZ_CHECK(platform::Decrypt(key, true, 0, buffer, dataLength));
    FUZZ_CHECK(Equal(ByteView(buffer).first(dataLength), message));

    platform::HashRef hash = 0;
    FUZZ_CHECK(platform::CreateHash(provider, platform::CALG_SHA_256, 0, hash));
    FUZZ_CHECK(platform::HashData(hash, message, 0));
    std::uint32_t signatureLength = 0;
    if (platform::SignHash(hash, platform::AT_KEYEXCHANGE, 0, {}, signatureLength)) {
        ByteString signature(signatureLength, 0x00);
        // Too small a modulus for a SHA-256 DigestInfo refuses here.
        if (platform::SignHash(hash, platform::AT_KEYEXCHANGE, 0, signature, signatureLength)) {
            FUZZ_CHECK(signatureLength == width);
            FUZZ_CHECK(platform::VerifySignature(hash, signature, key, 0));
            signature[0] ^= 1;
            FUZZ_CHECK(!platform::VerifySignature(hash, signature, key, 0));
        }
    }
    FUZZ_CHECK(platform::DestroyHash(hash));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView blob = fuzz::Input(data, size);
    platform::ProviderHandle provider = 0;
    FUZZ_CHECK(platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES, 0));
    platform::KeyRef key = 0;
    const bool imported = platform::ImportKey(provider, blob, platform::CRYPT_EXPORTABLE, key);
    FUZZ_CHECK(imported == (key != 0));
    if (imported) {
        FUZZ_CHECK(blob.size() >= 20 && platform::IsLiveKey(key));
        CheckWorkingKey(provider, key, blob);
    }
    FUZZ_CHECK(platform::ReleaseContext(provider, 0));
    FUZZ_CHECK(!platform::IsLiveProvider(provider));
    FUZZ_CHECK(key == 0 || !platform::IsLiveKey(key));
    return 0;
}
