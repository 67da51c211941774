/*
 * Runs the benchmark's RSA jobs on raw OpenSSL. Keys come from the fromdata imports, and
 * InitContext prepares one EVP_PKEY_CTX on a key for one operation. The Raw* calls reuse that
 * context on every call, taking and giving Base64. Signing and verifying hash the text with
 * SHA-256 first, through a digest and context kept per thread.
 */
#include "raw_ops.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "raw_imports.h"

namespace rawssl {

EVP_PKEY* RawPublicKey(std::string_view pem) {
    return PublicByFromdata(pem);
}

EVP_PKEY* RawPrivateKey(std::string_view pem) {
    return PrivateByFromdataChecked(pem);
}

// SHA-256 by the fastest path: the digest fetched once and one context per thread reused.
void Sha256(std::string_view text, unsigned char* digest) {
    struct Hasher {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Hasher() {
            EVP_MD_CTX_free(ctx);
            EVP_MD_free(md);
        }
    };
    thread_local Hasher hasher;
    unsigned int size = 0;
    // DigestInit_ex2 resets the reused context before each hash, so no state carries over between
    // calls.
    if (EVP_DigestInit_ex2(hasher.ctx, hasher.md, nullptr) != 1 ||
        EVP_DigestUpdate(hasher.ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(hasher.ctx, digest, &size) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
    // 4 characters per started 3-byte group, with `=` padding. Example: a 256-byte block gives
    // 4·86 = 344 characters.
    std::string text(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    return text;
}

std::vector<unsigned char> Unbase64(std::string_view text) {
    // EVP_DecodeBlock writes 3 bytes per 4-character group, so this is exactly enough.
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    std::size_t size = length < 0 ? 0 : static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts padding as zero bytes; each trailing '=' removes one. Example: "QQ=="
    // decodes to 3 bytes, and the two '=' leave 1.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    bytes.resize(size);
    return bytes;
}

void InitContext(RawContext& raw, RawOp op) {
    // Stored in raw right away, so RawContext frees it even when setup then throws.
    raw.ctx = EVP_PKEY_CTX_new(raw.key, nullptr);
    int ok = 0;
    switch (op) {
        case RawOp::Encrypt:
            ok = EVP_PKEY_encrypt_init(raw.ctx);
            break;
        case RawOp::Decrypt:
            ok = EVP_PKEY_decrypt_init(raw.ctx);
            break;
        case RawOp::Sign:
            ok = EVP_PKEY_sign_init(raw.ctx);
            break;
        case RawOp::Verify:
            ok = EVP_PKEY_verify_init(raw.ctx);
            break;
    }
    ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(raw.ctx, RSA_PKCS1_PADDING) == 1;
    if (op == RawOp::Sign || op == RawOp::Verify) {
        // The digest set here makes sign and verify work on a bare SHA-256 digest, with OpenSSL
        // supplying the PKCS #1 DigestInfo.
        ok = ok && EVP_PKEY_CTX_set_signature_md(raw.ctx, EVP_sha256()) == 1;
    }
    if (op == RawOp::Decrypt) {
        // The same job as rsa_PiDec: bad padding fails instead of giving a substitute message
        // (OpenSSL 3.2 and later turn implicit rejection on by default; 3.0 ignores the name).
        unsigned int implicitRejection = 0;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
            OSSL_PARAM_construct_end()};
        ok = ok && EVP_PKEY_CTX_set_params(raw.ctx, params) == 1;
    }
    if (!ok) {
        throw std::runtime_error("EVP context setup failed");
    }
}

std::string RawEncrypt(EVP_PKEY_CTX* ctx, std::string_view text) {
    // 1024 bytes hold one block of a modulus up to 8192 bits.
    unsigned char out[1024];
    std::size_t length = sizeof out;
    EVP_PKEY_encrypt(ctx, out, &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
    return Base64(out, length);
}

std::string RawDecrypt(EVP_PKEY_CTX* ctx, std::string_view base64) {
    const std::vector<unsigned char> block = Unbase64(base64);
    unsigned char out[1024];
    std::size_t length = sizeof out;
    // A failed decryption returns an empty string, the same as an empty plaintext.
    if (EVP_PKEY_decrypt(ctx, out, &length, block.data(), block.size()) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string RawSign(EVP_PKEY_CTX* ctx, std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    Sha256(text, digest);
    unsigned char out[1024];
    std::size_t length = sizeof out;
    // Signs the 32-byte digest, not the text.
    EVP_PKEY_sign(ctx, out, &length, digest, sizeof digest);
    return Base64(out, length);
}

int RawVerify(EVP_PKEY_CTX* ctx, std::string_view text, std::string_view base64) {
    const std::vector<unsigned char> signature = Unbase64(base64);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    Sha256(text, digest);
    // EVP_PKEY_verify's own result: 1 for a match, 0 for a mismatch, negative on error.
    return EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, sizeof digest);
}

}  // namespace rawssl
