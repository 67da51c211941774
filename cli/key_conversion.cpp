/*
 * Turns a key text into the PEM text the library imports. Text that is not binary DER is first
 * offered to ReadForeignKey, which yields the numbers directly; anything else goes through
 * DiagnoseKey and the PEM parsers. The modulus size is then checked against the library's range, a
 * private key's numbers are completed and checked, the PEM is built, and rsa_SetPuKey and
 * rsa_SetPiKey are tried as a last test. Every refusal calls Fail, so a ConvertedKey comes back
 * only for a key that passed each step.
 */
#include "key_conversion.h"

#include <algorithm>
#include <optional>

#include "failure.h"
#include "foreign_keys.h"
#include "key_numbers.h"
#include "key_recognition.h"
#include "keygen/key_export.h"
#include "keyimport/key_import.h"
#include "qarvex.h"
#include "text_io.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

// The modulus sizes the library imports on every platform.
constexpr std::size_t kSmallestBits = 384;
constexpr std::size_t kLargestBits = 16384;

std::string Named(std::string_view name) {
    return name == "-" ? std::string("standard input") : std::string(name);
}

class Handle {
  public:
    // Owns one library handle and frees it with rsa_Free when destroyed, a zero handle included.
    // Copying is deleted so the handle is freed once.
    explicit Handle(KeyHandle handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { rsa_Free(handle_); }
    KeyHandle get() const { return handle_; }

  private:
    KeyHandle handle_;
};

// The key as the library will see it: both halves import. (The numbers were checked to form
// one key before; a signing probe would add nothing and fails under FIPS for small keys.)
bool LibraryTakes(const ConvertedKey& key, const ByteString& publicPem) {
    const Handle publicKey(rsa_SetPuKey(SecretText(publicPem).c_str()));
    // The public half is imported for either kind, and a private key is tried only after the
    // public one imported.
    if (key.kind == KeyKind::Public || publicKey.get() == 0) {
        return publicKey.get() != 0;
    }
    const Handle privateKey(rsa_SetPiKey(SecretText(key.pem).c_str()));
    return privateKey.get() != 0;
}

}  // namespace

ConvertedKey ConvertKeyText(ByteView text, std::string_view name) {
    ConvertedKey converted;
    RsaKeyParts parts;
    std::optional<ForeignKey> foreign;
    // Binary DER skips the foreign readers and goes straight to DiagnoseKey.
    if (!IsBinaryDer(text)) {
        foreign = ReadForeignKey(text, name);
    }
    if (foreign) {
        if (!foreign->problem.empty()) {
            Fail(foreign->problem);
        }
        converted.kind = foreign->kind;
        parts = std::move(foreign->parts);
    } else {
        const KeyDiagnosis report = DiagnoseKey(text, name);
        if (!report.problem.empty()) {
            Fail(report.named
                     ? report.problem
                     : Named(name) + " does not hold a key that converts: " + report.problem);
        }
        converted.kind = report.kind;
        const bool parsed =
            report.kind == KeyKind::Private
                ? ParsePrivateKeyPem(report.keyText, parts)
                : ParsePublicKeyPem(report.keyText, parts.publicExponent, parts.modulus);
        if (!parsed) {
            Fail(Named(name) + " does not hold a key that converts");
        }
        if (report.pssOnly) {
            converted.warning = Named(name) +
                                " is an RSASSA-PSS key; the PEM written no longer says so, and "
                                "the library signs and encrypts with PKCS #1 v1.5";
        }
    }

    const std::size_t bits = BitLength(parts.modulus);
    // A 2048-bit modulus passes; a 256-bit modulus is refused before any PEM is built.
    if (bits < kSmallestBits || bits > kLargestBits) {
        Fail(Named(name) + " holds " + SizedPhrase(static_cast<std::int64_t>(bits)) +
             " key; the library imports 384 to 16384 bits; no file was written");
    }
    // Built even for a private key, because LibraryTakes imports this public half to test it.
    const ByteString publicPem = BuildPublicKeyPem(parts.publicExponent, parts.modulus);
    if (converted.kind == KeyKind::Private) {
        const std::string fault = CompleteAndCheckPrivate(parts);
        if (!fault.empty()) {
            Fail(Named(name) + " holds an RSA private key whose numbers are not one key: " + fault +
                 "; no file was written");
        }
        converted.pem = BuildPrivateKeyPem(parts);
    } else {
        converted.pem = publicPem;
    }
    // An empty PEM counts as a refusal, the same as a failed import.
    if (converted.pem.empty() || !LibraryTakes(converted, publicPem)) {
        Fail(Named(name) +
             " holds a key that the library refuses once converted (numbers "
             "that do not form an RSA key); no file was written");
    }
    return converted;
}

}  // namespace qarvex::cli
