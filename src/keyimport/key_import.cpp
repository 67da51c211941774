#include "keyimport/key_import.h"

namespace qarvex {

bool ParsePublicKeyPem(ByteView, std::uint32_t& publicExponent, ByteString& modulus) {
    publicExponent = 0;
    modulus.clear();
    return false;
}
ByteString PublicKeyPemToBlob(ByteView) { return {}; }
KeyHandle ImportPublicKey(ByteView) { return 0; }

bool ParsePrivateKeyPem(ByteView, RsaKeyParts& parts) {
    parts.Clear();
    return false;
}
ByteString PrivateKeyPemToBlob(ByteView) { return {}; }
KeyHandle ImportPrivateKey(ByteView) { return 0; }

}  // namespace qarvex
