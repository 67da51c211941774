// What a key text holds and, when it does not import, why: the diagnosis that the eight
// functions cannot give, made with the library's own parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    bool named = false;   // the problem is a sentence that names the file itself
    std::string note;     // something worth knowing that does not stop the import
    // An RSA key whose identifier restricts it to RSASSA-PSS signatures.
    bool pssOnly = false;
    // For a private key text that does not import as one, whether its public half does.
    bool publicHalfImports = false;
    ByteString keyText;  // what to hand the library: the text, or a binary file as Base64
};

// Recognises what the file holds and parses an RSA key text as the library does; for a key that
// parses, asks the library to import it so that a refusal by the platform is told too. name is
// the file's name as the user gave it ("-" for standard input), for messages.
KeyDiagnosis DiagnoseKey(ByteView text, std::string_view name);

// The public key PEM of a parsed private key text; empty when it does not parse.
ByteString PublicHalfOf(ByteView privateKeyText);

}  // namespace qarvex::cli
