// rsa_SetPuKey and rsa_SetPiKey with any text, as a host calls them. A handle comes back exactly
// when the key text parses, a private key's numbers form one key, and the platform takes its
// blob; a handle works for what its key can do, refuses what it cannot, and is freed once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "blob_check.h"
#include "codec/base64.h"
#include "keyimport/key_import.h"
#include "keys/key_consistency.h"
#include "platform/platform.h"
#include "qarvex.h"

using namespace qarvex;

namespace {

// Whether the platform layer takes the blob, asked directly.
bool PlatformTakes(ByteView blob) {
    if (blob.empty()) {
        return false;
    }
    platform::ProviderHandle provider = 0;
    FUZZ_CHECK(platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES, 0));
    platform::KeyRef key = 0;
    const bool taken = platform::ImportKey(provider, blob, platform::CRYPT_EXPORTABLE, key);
    FUZZ_CHECK(platform::ReleaseContext(provider, 0));
    return taken;
}

std::size_t BlockBytes(ByteView blob) {
    return fuzz::ReadLe32(blob, 12) / 8;
}

std::size_t CiphertextBytes(const char* base64) {
    return Base64Decode(AsBytes(base64)).size();
}

void CheckFreedOnce(KeyHandle handle) {
    FUZZ_CHECK(rsa_Free(handle) == 1);
    FUZZ_CHECK(rsa_Free(handle) == 0);
    FUZZ_CHECK(std::strcmp(rsa_PuEnc(handle, "x"), "") == 0);
    FUZZ_CHECK(rsa_Check(handle, "x", "AAAA") == 0);
}

void CheckPublicHandle(KeyHandle handle, std::size_t k) {
    const std::string ciphertext = rsa_PuEnc(handle, "fuzz");
    FUZZ_CHECK(CiphertextBytes(ciphertext.c_str()) == k);
    FUZZ_CHECK(std::strcmp(rsa_PiDec(handle, ciphertext.c_str()), "") == 0);
    FUZZ_CHECK(std::strcmp(rsa_Sign(handle, "fuzz"), "") == 0);
    FUZZ_CHECK(rsa_Check(handle, "fuzz", ciphertext.c_str()) == 0);
}

void CheckPrivateHandle(KeyHandle handle, std::size_t k) {
    const std::string ciphertext = rsa_PuEnc(handle, "fuzz");
    FUZZ_CHECK(CiphertextBytes(ciphertext.c_str()) == k);
    FUZZ_CHECK(std::strcmp(rsa_PiDec(handle, ciphertext.c_str()), "fuzz") == 0);
    const std::string signature = rsa_Sign(handle, "fuzz");
    // A SHA-256 DigestInfo and its padding need a modulus of at least 62 bytes.
    if (k >= 62) {
        FUZZ_CHECK(CiphertextBytes(signature.c_str()) == k);
        FUZZ_CHECK(rsa_Check(handle, "fuzz", signature.c_str()) == 1);
        FUZZ_CHECK(rsa_Check(handle, "fuzz!", signature.c_str()) == 0);
    } else {
        FUZZ_CHECK(signature.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host's text ends at its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ByteView bytes = AsBytes(std::string_view(text.c_str()));

    const ByteString publicBlob = PublicKeyPemToBlob(bytes);
    const KeyHandle publicHandle = rsa_SetPuKey(text.c_str());
    FUZZ_CHECK((publicHandle != 0) == PlatformTakes(publicBlob));
    if (publicHandle != 0) {
        CheckPublicHandle(publicHandle, BlockBytes(publicBlob));
        CheckFreedOnce(publicHandle);
    }

    const ByteString privateBlob = PrivateKeyPemToBlob(bytes);
    RsaKeyParts parts;
    const bool consistent = ParsePrivateKeyPem(bytes, parts) && PrivateNumbersConsistent(parts);
    const KeyHandle privateHandle = rsa_SetPiKey(text.c_str());
    FUZZ_CHECK((privateHandle != 0) == (consistent && PlatformTakes(privateBlob)));
    if (privateHandle != 0) {
        CheckPrivateHandle(privateHandle, BlockBytes(privateBlob));
        CheckFreedOnce(privateHandle);
    }
    return 0;
}
