// The peer side of the interop tests: files, Base64 and hex of our own, and the openssl
// command line. Nothing here uses the library, so a fault in the library cannot hide itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

using Bytes = std::string;  // raw bytes, zero bytes allowed

std::string DataDir();  // what prepare.py wrote for this test run
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& content);

Bytes FromBase64(const std::string& text);  // strict; throws on a malformed text
std::string ToBase64(const Bytes& bytes);
Bytes FromHex(const std::string& hex);  // "-" is the empty string

// The PEM text of DER under a label, in 64-character lines.
std::string Armor(const std::string& label, const Bytes& der);

// A private scratch folder, removed with everything in it at the end of the test.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The openssl command line. Each returns false (or an empty result with ok false) when
// openssl refuses, so that a test can report a refusal as a failure of its own.
struct Openssl {
    const ScratchDir& dir;

    // pkeyutl -encrypt with PKCS #1 v1.5 padding under a "PUBLIC KEY" file.
    Bytes Encrypt(const std::string& spkiPath, const Bytes& message, bool& ok) const;
    // pkeyutl -decrypt with PKCS #1 v1.5 padding under a private key file.
    Bytes Decrypt(const std::string& privatePath, const Bytes& ciphertext, bool& ok) const;
    // dgst -sha256 -sign.
    Bytes Sign(const std::string& privatePath, const Bytes& message, bool& ok) const;
    // dgst -sha256 -verify.
    bool Verify(const std::string& spkiPath, const Bytes& message, const Bytes& signature) const;
};

}  // namespace interop
