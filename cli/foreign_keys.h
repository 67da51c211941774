// RSA keys in the forms that other systems write and the library does not read: .NET's XML
// <RSAKeyValue>, JSON Web Keys, OpenSSH's own private key file and public key line, and PuTTY's
// .ppk files. Each reader takes out the key's numbers, so that inspect can describe the key and
// convert can write it as the PEM the library takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/byte_string.h"
#include "key_diagnosis.h"
#include "keys/rsa_key_parts.h"

namespace qarvex::cli {

struct ForeignKey {
    std::string form;  // for inspect's "form:" line
    std::string what;  // the key in a sentence: "a .NET XML RSA private key"
    KeyKind kind = KeyKind::Unknown;
    RsaKeyParts parts;    // the numbers as the file holds them, when problem is empty
    std::string problem;  // why no key can be taken from the file, in a sentence naming it
};

// The RSA key of a text in one of these forms. nullopt for a text in none of them, and for an
// OpenSSH or PuTTY file of another algorithm, which key recognition names. name is the file's
// name for messages ("-" for standard input).
std::optional<ForeignKey> ReadForeignKey(ByteView text, std::string_view name);

// What inspect tells of such a key: its form, kind, size and exponent, and as the reason it
// does not import the convert command that makes it PEM (or why it cannot be read).
void DescribeForeignKey(const ForeignKey& key, std::string_view name, KeyDiagnosis& report);

// The readers of each form, for ReadForeignKey.
std::optional<ForeignKey> ReadXmlKey(std::string_view text, std::string_view name);
std::optional<ForeignKey> ReadJsonWebKey(std::string_view text, std::string_view name);
std::optional<ForeignKey> ReadOpenSshKey(std::string_view text, std::string_view name);
std::optional<ForeignKey> ReadPuttyKey(std::string_view text, std::string_view name);

// "NAME holds WHAT that cannot be read: REASON" (for a key's own faults).
std::string Unreadable(std::string_view name, std::string_view what, std::string_view reason);

// The convert command that writes the file as PEM, for messages.
std::string ConvertCommand(std::string_view name);

}  // namespace qarvex::cli
