// Raw OpenSSL doing the same jobs as the library's calls, by the fastest supported path: EVP
// with one context per key set up once and reused, SHA-256 through a digest fetched once and a
// reused context per thread, Base64 by EVP_EncodeBlock and EVP_DecodeBlock.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rawssl {

// Keys for the raw operations, the combined calls, the threads and the memory figures: the
// cheapest same-work import on every OpenSSL version measured (see the import rows).
EVP_PKEY* RawPublicKey(std::string_view pem);
EVP_PKEY* RawPrivateKey(std::string_view pem);

// SHA-256 of text, 32 bytes into digest.
void Sha256(std::string_view text, unsigned char* digest);
std::string Base64(const unsigned char* bytes, std::size_t size);
std::vector<unsigned char> Unbase64(std::string_view text);

// A key and one context on it; both freed with it.
struct RawContext {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    RawContext() = default;
    RawContext(const RawContext&) = delete;
    RawContext& operator=(const RawContext&) = delete;
    ~RawContext() {
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
};

enum class RawOp { Encrypt, Decrypt, Sign, Verify };

// Sets raw.ctx up on raw.key for op, as the library's calls do: PKCS #1 v1.5 padding, SHA-256
// for signatures, no implicit rejection for decryption. Throws when OpenSSL refuses.
void InitContext(RawContext& raw, RawOp op);

// The text's ciphertext in Base64.
std::string RawEncrypt(EVP_PKEY_CTX* ctx, std::string_view text);
// The plaintext of a Base64 ciphertext; empty when it does not decrypt.
std::string RawDecrypt(EVP_PKEY_CTX* ctx, std::string_view base64);
// The Base64 signature of the text's SHA-256.
std::string RawSign(EVP_PKEY_CTX* ctx, std::string_view text);
// 1 when the Base64 signature is the text's.
int RawVerify(EVP_PKEY_CTX* ctx, std::string_view text, std::string_view base64);

}  // namespace rawssl
