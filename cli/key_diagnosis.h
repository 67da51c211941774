// What a key text holds and, when it does not import, why: the diagnosis that the eight
// functions cannot give, made with the library's own parsers.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_string.h"

namespace qarvex::cli {

enum class KeyKind { Unknown, Public, Private };

struct KeyDiagnosis {
    std::string form;  // e.g. PEM "PUBLIC KEY" holding X.509 SubjectPublicKeyInfo
    KeyKind kind = KeyKind::Unknown;
    bool parses = false;          // the library's parser for this kind reads the key
    std::size_t modulusBits = 0;  // significant bits of the modulus, when known
    std::uint32_t publicExponent = 0;
    std::string problem;  // empty when the text imports
    std::string note;     // something worth knowing that does not stop the import
};

// Parses the text as the library does and, for a key that parses, asks the library to import it
// so that a refusal by the platform is told too.
KeyDiagnosis DiagnoseKey(ByteView text);

// The public key PEM of a parsed private key text; empty when it does not parse.
ByteString PublicHalfOf(ByteView privateKeyText);

}  // namespace qarvex::cli
