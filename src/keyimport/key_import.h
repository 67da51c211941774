// PEM key text to key handle: the work behind rsa_SetPuKey and rsa_SetPiKey.
#pragma once

#include "common/byte_string.h"
#include "handles/key_handles.h"
#include "keys/rsa_key_parts.h"

namespace qarvex {

// PKCS #1 RSAPublicKey or X.509 SubjectPublicKeyInfo.
bool ParsePublicKeyPem(ByteView text, std::uint32_t& publicExponent, ByteString& modulus);
ByteString PublicKeyPemToBlob(ByteView text);
KeyHandle ImportPublicKey(ByteView text);

// PKCS #1 RSAPrivateKey or unencrypted PKCS #8 PrivateKeyInfo. The blob is laid out from any
// numbers that parse; the import takes only numbers that form one key (keys/key_consistency.h).
bool ParsePrivateKeyPem(ByteView text, RsaKeyParts& parts);
ByteString PrivateKeyPemToBlob(ByteView text);
KeyHandle ImportPrivateKey(ByteView text);

}  // namespace qarvex
