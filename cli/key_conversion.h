// A key file in any form that inspect recognises as RSA, made into the PEM text that
// rsa_SetPuKey or rsa_SetPiKey takes, and proven to import before anyone writes it.
#pragma once

#include <string>
#include <string_view>

#include "common/byte_string.h"
#include "key_diagnosis.h"

namespace qarvex::cli {

struct ConvertedKey {
    KeyKind kind = KeyKind::Unknown;
    ByteString pem;       // "PUBLIC KEY" (X.509) or "RSA PRIVATE KEY" (PKCS #1), as genkey writes
    std::string warning;  // worth telling although the key converts
};

// Fails (exit 1) with a one-line message naming the file for a text that holds no RSA key,
// an encrypted key, numbers that do not form one RSA key, or a key the library does not import.
ConvertedKey ConvertKeyText(ByteView text, std::string_view name);

}  // namespace qarvex::cli
