// rsa_Check with any text and any Base64 signature (the input is the text, a zero byte, then the
// signature) on a fixed key, judged by OpenSSL's PKCS #1 v1.5 SHA-256 verification; and
// rsa_Sign of the text gives a signature that both accept.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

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

struct Handles {
    KeyHandle privateKey;
    KeyHandle publicKey;
};

const Handles& FixedHandles() {
    static const Handles handles = [] {
        const Handles made{rsa_SetPiKey(fuzz::kFixedPrivateKey),
                           rsa_SetPuKey(fuzz::FixedPublicKeyPem().c_str())};
        FUZZ_CHECK(made.privateKey != 0 && made.publicKey != 0);
        return made;
    }();
    return handles;
}

bool OpenSslVerifies(const std::string& message, ByteView signature) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(fuzz::FixedKeyForOpenSsl(), nullptr);
    FUZZ_CHECK(ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    const bool ok =
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Handles& handles = FixedHandles();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string message = input.c_str();
    const std::string signatureText =
        message.size() < input.size() ? std::string(input.c_str() + message.size() + 1) : "";

    const ByteString signature = Base64Decode(AsBytes(std::string_view(signatureText)));
    const int expected = OpenSslVerifies(message, signature) ? 1 : 0;
    FUZZ_CHECK(rsa_Check(handles.publicKey, message.c_str(), signatureText.c_str()) == expected);
    FUZZ_CHECK(rsa_Check(handles.privateKey, message.c_str(), signatureText.c_str()) == expected);

    const std::string ours = rsa_Sign(handles.privateKey, message.c_str());
    FUZZ_CHECK(OpenSslVerifies(message, Base64Decode(AsBytes(std::string_view(ours)))));
    FUZZ_CHECK(rsa_Check(handles.publicKey, message.c_str(), ours.c_str()) == 1);
    return 0;
}
