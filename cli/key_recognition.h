// Files that people take for RSA keys but that hold something else: other algorithms' keys,
// certificates, signing requests, OpenSSH and PuTTY keys, encrypted keys, PKCS #12 bundles.
// Recognised by their PEM label, their algorithm identifier, their OpenSSH markers or their DER
// structure before any RSA parsing, so that the message names what the file is and how to
// turn it into a key the library reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/byte_string.h"

namespace qarvex::cli {

struct Recognition {
    std::string form;     // what the file holds, for inspect's "form:" line
    std::string problem;  // a sentence that names the file; empty when the key still imports
    std::string note;     // worth knowing although the key imports
    // An RSA key whose identifier restricts it to RSASSA-PSS signatures.
    bool pssOnly = false;
};

// True for a file that is one whole DER structure (a SEQUENCE) in binary rather than text.
bool IsBinaryDer(ByteView bytes);

// A text form that no DER decoding reaches: OpenSSH keys and lines, PuTTY keys, and PEM labels
// of things that are not RSA keys. name is the file's name for the conversion commands.
std::optional<Recognition> RecognizeText(std::string_view text, std::string_view name);

// A DER structure that is not an RSA key, or an RSA key whose identifier limits its use.
// binary tells whether the file holds the DER itself (the commands then need -inform DER).
std::optional<Recognition> RecognizeDer(ByteView der, std::string_view name, bool binary);

}  // namespace qarvex::cli
