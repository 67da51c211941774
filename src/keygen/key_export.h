// Platform key blobs to PEM texts: PUBLICKEYBLOB to X.509 SubjectPublicKeyInfo ("PUBLIC KEY"),
// PRIVATEKEYBLOB to PKCS #1 RSAPrivateKey ("RSA PRIVATE KEY").
#pragma once

#include <cstdint>

#include "common/byte_string.h"
#include "keys/rsa_key_parts.h"

namespace qarvex {

// The exponent and the big-endian modulus (exactly bitlen / 8 bytes) of a public key blob.
// Both outputs are reset first and set only on success.
bool ParsePublicKeyBlob(ByteView blob, std::uint32_t& publicExponent, ByteString& modulus);
// X.509 PEM of the key; empty for an exponent of 0 or an empty modulus.
ByteString BuildPublicKeyPem(std::uint32_t publicExponent, ByteView modulus);
ByteString PublicKeyBlobToPem(ByteView blob);

// The eight numbers of a private key blob, each at its full blob width (the five prime-related
// ones at half the modulus width, rounded up). The record is cleared first and filled only on
// success.
bool ParsePrivateKeyBlob(ByteView blob, RsaKeyParts& parts);
// PKCS #1 PEM of the key; empty for an exponent of 0 or an empty number.
ByteString BuildPrivateKeyPem(const RsaKeyParts& parts);
ByteString PrivateKeyBlobToPem(ByteView blob);

}  // namespace qarvex
