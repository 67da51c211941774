// rsa_PiDec with any Base64 text on a fixed private key, judged by OpenSSL's PKCS #1 v1.5
// decryption of the same bytes: the same plaintext (up to its first zero byte) where OpenSSL
// decrypts, the empty text wherever it refuses. Any text of the input, encrypted by rsa_PuEnc,
// decrypts back to itself.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/base64.h"
#include "fuzz_check.h"
#include "openssl_peer.h"
#include "qarvex.h"

using namespace qarvex;

namespace {

KeyHandle FixedHandle() {
    static const KeyHandle handle = rsa_SetPiKey(fuzz::kFixedPrivateKey);
    FUZZ_CHECK(handle != 0);
    return handle;
}

// OpenSSL's plaintext as a text, or nothing when it refuses the ciphertext.
bool OpenSslDecrypt(ByteView ciphertext, std::string& text) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(fuzz::FixedKeyForOpenSsl(), nullptr);
    FUZZ_CHECK(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1);
    // Releases that replace a refusal by a made-up plaintext are told not to; 3.0 always refuses.
    EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
    unsigned char plain[512];
    std::size_t length = sizeof plain;
    const bool ok =
        EVP_PKEY_decrypt(ctx, plain, &length, ciphertext.data(), ciphertext.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        const auto end = std::find(plain, plain + length, 0);
        text.assign(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(end - plain));
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KeyHandle handle = FixedHandle();
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string ours = rsa_PiDec(handle, text.c_str());
    const ByteString ciphertext = Base64Decode(AsBytes(std::string_view(text.c_str())));
    std::string theirs;
    if (ciphertext.size() ==
            static_cast<std::size_t>(EVP_PKEY_get_size(fuzz::FixedKeyForOpenSsl())) &&
        OpenSslDecrypt(ciphertext, theirs)) {
        FUZZ_CHECK(ours == theirs);
    } else {
        FUZZ_CHECK(ours.empty());
    }

    // The host's text, cut to the longest message the key takes.
    const std::string message = std::string(text.c_str()).substr(0, 117);
    const std::string encrypted = rsa_PuEnc(handle, message.c_str());
    FUZZ_CHECK(!encrypted.empty());
    FUZZ_CHECK(message == rsa_PiDec(handle, encrypted.c_str()));
    return 0;
}
