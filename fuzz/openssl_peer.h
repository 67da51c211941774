// The fixed key as OpenSSL holds it: the peer that the C API targets are judged against.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "fixed_key.h"

namespace qarvex::fuzz {

// Loaded once and kept for the whole run.
inline EVP_PKEY* FixedKeyForOpenSsl() {
    static EVP_PKEY* const key = [] {
        BIO* bio = BIO_new_mem_buf(kFixedPrivateKey, -1);
        EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (loaded == nullptr) {
            std::abort();
        }
        return loaded;
    }();
    return key;
}

// The public half of the fixed key as PEM, written by OpenSSL.
inline std::string FixedPublicKeyPem() {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, FixedKeyForOpenSsl());
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

}  // namespace qarvex::fuzz
