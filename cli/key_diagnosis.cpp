#include "key_diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "codec/pem.h"
#include "foreign_keys.h"
#include "key_recognition.h"
#include "keygen/key_export.h"
#include "keyimport/der_reader.h"
#include "keyimport/key_import.h"
#include "qarvex.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

constexpr std::string_view kPkcs1Public = "PKCS #1 RSAPublicKey";
constexpr std::string_view kSpki = "X.509 SubjectPublicKeyInfo";
constexpr std::string_view kPkcs1Private = "PKCS #1 RSAPrivateKey";
constexpr std::string_view kPkcs8 = "PKCS #8 PrivateKeyInfo";

std::string Hex(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string_view StructureOfLabel(std::string_view label) {
    if (label == "RSA PUBLIC KEY") {
        return kPkcs1Public;
    }
    if (label == "PUBLIC KEY") {
        return kSpki;
    }
    if (label == "RSA PRIVATE KEY") {
        return kPkcs1Private;
    }
    if (label == "PRIVATE KEY") {
        return kPkcs8;
    }
    return {};
}

// Why the element reader refuses the first element of input; empty when it reads it.
std::string ElementFault(ByteView input) {
    if (input.size() < 2) {
        return input.empty() ? "nothing is left to read" : "only 1 byte is left";
    }
    const std::uint8_t tag = input[0];
    if (tag > 0x06 && tag != 0x30) {
        return "its tag " + Hex(tag) +
               " is none of INTEGER, BIT STRING, OCTET STRING, NULL, OBJECT IDENTIFIER, SEQUENCE";
    }
    std::size_t header = 2;
    std::size_t length = input[1];
    if (input[1] == 0x81 || input[1] == 0x82) {
        header = input[1] == 0x81 ? 3 : 4;
        if (input.size() < header) {
            return "its length field is cut off";
        }
        length = input[2];
        if (header == 4) {
            length = length << 8 | input[3];
        }
    } else if (input[1] > 0x80) {
        return "its length form " + Hex(input[1]) +
               " is longer than the reader takes (at most 65,535 content bytes)";
    }
    if (header + length > input.size()) {
        return "its length " + std::to_string(length) + " runs past the end (" +
               std::to_string(input.size() - header) + " bytes left)";
    }
    return {};
}

ByteView Significant(ByteView number) {
    std::size_t skip = 0;
    while (skip < number.size() && number[skip] == 0) {
        ++skip;
    }
    return number.subspan(skip);
}

std::size_t BitCount(ByteView number) {
    const ByteView bytes = Significant(number);
    if (bytes.empty()) {
        return 0;
    }
    std::size_t bits = 8 * (bytes.size() - 1);
    for (std::uint8_t top = bytes[0]; top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

// Walks one level of a structure, naming each element so that a failure says which one.
class Walk {
  public:
    Walk(ByteView bytes, std::string& problem) : rest_(ToBytes(bytes)), problem_(problem) {}

    bool Next(std::string_view name, ByteString& content) {
        if (rest_.empty()) {
            problem_ = "DER: the structure ends before the " + std::string(name);
            return false;
        }
        const std::string fault = ElementFault(rest_);
        if (!fault.empty()) {
            problem_ = "DER: the " + std::string(name) + " element does not parse: " + fault;
            return false;
        }
        ByteString rest;
        content = ReadDerElement(rest_, rest);
        rest_ = std::move(rest);
        return true;
    }

    bool Number(std::string_view name, ByteString& content) {
        if (!Next(name, content)) {
            return false;
        }
        if (Significant(content).empty()) {
            problem_ = "DER: the " + std::string(name) + " is 0";
            return false;
        }
        return true;
    }

    bool Exponent(std::uint32_t& exponent) {
        ByteString content;
        if (!Next("publicExponent", content)) {
            return false;
        }
        const ByteView value = Significant(content);
        if (value.size() > 4) {
            problem_ = "exponent too large: a " + std::to_string(BitCount(value)) +
                       "-bit public exponent; the library takes at most 32 bits";
            return false;
        }
        exponent = DerIntegerToUint32(content);
        if (exponent == 0) {
            problem_ = "the public exponent is 0";
            return false;
        }
        return true;
    }

  private:
    ByteString rest_;
    std::string& problem_;
};

bool WalkRsaPublicKey(ByteView body, KeyDiagnosis& report) {
    Walk walk(body, report.problem);
    ByteString modulus;
    if (!walk.Number("modulus", modulus) || !walk.Exponent(report.publicExponent)) {
        return false;
    }
    report.modulusBits = BitCount(modulus);
    return true;
}

bool WalkSubjectPublicKeyInfo(ByteView body, KeyDiagnosis& report) {
    Walk walk(body, report.problem);
    ByteString algorithm;
    ByteString bits;
    if (!walk.Next("algorithm (AlgorithmIdentifier)", algorithm) ||
        !walk.Next("subjectPublicKey (BIT STRING)", bits)) {
        return false;
    }
    if (bits.empty()) {
        report.problem = "DER: the subjectPublicKey BIT STRING is empty";
        return false;
    }
    if (bits[0] != 0x00) {
        report.problem =
            "DER: the BIT STRING's unused-bits byte is " + Hex(bits[0]) + " rather than 0x00";
        return false;
    }
    ByteString key;
    Walk inner(ByteView(bits).subspan(1), report.problem);
    return inner.Next("RSAPublicKey (SEQUENCE)", key) && WalkRsaPublicKey(key, report);
}

bool WalkRsaPrivateKey(ByteView body, KeyDiagnosis& report) {
    Walk walk(body, report.problem);
    ByteString version;
    ByteString modulus;
    ByteString number;
    if (!walk.Next("version", version) || !walk.Number("modulus", modulus) ||
        !walk.Exponent(report.publicExponent)) {
        return false;
    }
    for (const char* name :
         {"privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        if (!walk.Number(name, number)) {
            return false;
        }
    }
    report.modulusBits = BitCount(modulus);
    return true;
}

bool WalkPrivateKeyInfo(ByteView body, KeyDiagnosis& report) {
    Walk walk(body, report.problem);
    ByteString skipped;
    ByteString octets;
    if (!walk.Next("version", skipped) ||
        !walk.Next("privateKeyAlgorithm (AlgorithmIdentifier)", skipped) ||
        !walk.Next("privateKey (OCTET STRING)", octets)) {
        return false;
    }
    ByteString key;
    Walk inner(octets, report.problem);
    return inner.Next("RSAPrivateKey (SEQUENCE)", key) && WalkRsaPrivateKey(key, report);
}

// Finds the armor's label and checks that an END line with the same label follows; sets the
// problem when the armor itself is at fault.
bool ReadArmor(std::string_view text, std::string& label, KeyDiagnosis& report) {
    const std::size_t first = text.find("-----");
    const std::size_t second = text.find("-----", first + 5);
    const std::string_view between = second == std::string_view::npos
                                         ? std::string_view{}
                                         : text.substr(first + 5, second - first - 5);
    if (between.substr(0, 6) != "BEGIN ") {
        report.problem = "no armor found: the text holds \"-----\" but no BEGIN line";
        return false;
    }
    label = between.substr(6);
    const std::string endMarker = "-----END " + label + "-----";
    if (text.find(endMarker, second + 5) == std::string_view::npos) {
        const std::size_t otherEnd = text.find("-----END ", second + 5);
        if (otherEnd != std::string_view::npos) {
            const std::size_t close = text.find("-----", otherEnd + 9);
            const std::string other(text.substr(otherEnd + 9, close == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : close - otherEnd - 9));
            report.problem = "BEGIN and END labels differ: BEGIN \"" + FromFile(label) +
                             "\", END \"" + FromFile(other) + "\"";
        } else {
            report.problem = "no END line for BEGIN \"" + FromFile(label) + "\"";
        }
        return false;
    }
    return true;
}

std::string_view ChooseStructure(ByteView body, KeyKind& kind) {
    kind = KeyKind::Public;
    if (body[0] == 0x30) {
        return kSpki;
    }
    if (body[0] == 0x02 && body[1] == 0x01 && (body[3] == 0x30 || body[3] == 0x02)) {
        kind = KeyKind::Private;
        return body[3] == 0x30 ? kPkcs8 : kPkcs1Private;
    }
    return kPkcs1Public;
}

bool PlatformTakes(ByteView text, KeyKind kind) {
    ByteString terminated = ToBytes(text);
    terminated.push_back(0);
    const char* pem = reinterpret_cast<const char*>(terminated.data());
    const KeyHandle handle = kind == KeyKind::Private ? rsa_SetPiKey(pem) : rsa_SetPuKey(pem);
    if (handle == 0) {
        return false;
    }
    rsa_Free(handle);
    return true;
}

bool Recognized(std::optional<Recognition> recognition, KeyDiagnosis& report) {
    if (!recognition) {
        return false;
    }
    if (!recognition->form.empty()) {
        report.form = recognition->form;
    }
    if (!recognition->note.empty()) {
        report.note += (report.note.empty() ? "" : "; ") + recognition->note;
    }
    report.pssOnly = report.pssOnly || recognition->pssOnly;
    if (recognition->problem.empty()) {
        return false;
    }
    report.problem = recognition->problem;
    report.named = true;
    return true;
}

}  // namespace

KeyDiagnosis DiagnoseKey(ByteView input, std::string_view name) {
    KeyDiagnosis report;
    // A file that holds the DER itself is the same key as its bare Base64, which the library
    // reads; other binary files are named by what they hold.
    const bool binary = IsBinaryDer(input);
    if (binary) {
        report.keyText = Base64Encode(input);
        if (Recognized(RecognizeDer(input, name, true), report)) {
            report.form = "binary DER of " + report.form;
            return report;
        }
    } else {
        report.keyText = ToBytes(input);
    }
    // Like every text the library takes, a key text ends at its first zero byte.
    const ByteView whole = report.keyText;
    const auto zero = std::find(whole.begin(), whole.end(), std::uint8_t{0});
    const ByteView bytes = whole.first(static_cast<std::size_t>(zero - whole.begin()));
    if (zero != whole.end()) {
        report.note = "the text ends at a zero byte at offset " + std::to_string(bytes.size()) +
                      "; nothing after it is read";
    }
    const std::string_view text = AsText(bytes);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        report.problem = "the text is empty";
        return report;
    }
    const std::optional<ForeignKey> foreign = binary ? std::nullopt : ReadForeignKey(bytes, name);
    if (foreign) {
        DescribeForeignKey(*foreign, name, report);
    }
    if (!binary && Recognized(RecognizeText(AsText(input), name), report)) {
        // OpenSSH and PuTTY files keep recognition's message and its other tools' command.
        if (foreign && foreign->problem.empty()) {
            report.note += std::string(report.note.empty() ? "" : "; ") +
                           "qarvex converts it too: " + ConvertCommand(name);
        }
        return report;
    }
    if (foreign) {
        return report;
    }

    const bool armored = text.find("-----") != std::string_view::npos;
    std::string label;
    if (armored && !ReadArmor(text, label, report)) {
        return report;
    }
    const ByteString der = ReadPemArmor(bytes);
    if (!binary && !der.empty() && Recognized(RecognizeDer(der, name, false), report)) {
        report.form = (armored ? "PEM \"" + FromFile(label) + "\" holding "
                               : std::string("bare Base64 of ")) +
                      report.form;
        return report;
    }
    if (der.empty()) {
        if (armored) {
            report.problem = "the Base64 between the BEGIN and END lines decodes to nothing";
        } else {
            ByteString joined;
            for (const char c : text) {
                if (c != '\n') {
                    joined.push_back(static_cast<std::uint8_t>(c));
                }
            }
            const ByteString decoded = Base64Decode(joined);
            report.problem = decoded.empty()
                                 ? "no armor found, and the text is not Base64 (it decodes to "
                                   "nothing)"
                                 : "no armor found, and the Base64 does not decode to a DER "
                                   "SEQUENCE (its first byte is " +
                                       Hex(decoded[0]) + ")";
        }
        return report;
    }

    const std::string fault = ElementFault(der);
    if (!fault.empty()) {
        report.problem = "DER: the outer SEQUENCE does not parse: " + fault;
        return report;
    }
    ByteString rest;
    const ByteString body = ReadDerElement(der, rest);
    if (body.size() < 5) {
        report.problem = "DER: the outer SEQUENCE holds " + std::to_string(body.size()) +
                         " bytes, too few for a key";
        return report;
    }
    const std::string_view structure = ChooseStructure(body, report.kind);
    report.form = (binary    ? std::string("binary DER of ")
                   : armored ? "PEM \"" + FromFile(label) + "\" holding "
                             : std::string("bare Base64 of ")) +
                  std::string(structure);
    if (report.pssOnly) {
        report.form += " of an RSASSA-PSS key";
    }
    if (armored) {
        const std::string_view expected = StructureOfLabel(label);
        std::string labelNote;
        if (expected.empty()) {
            labelNote = "\"" + FromFile(label) + "\" is not one of the four RSA key labels";
        } else if (expected != structure) {
            labelNote =
                "the label names " + std::string(expected) + "; the body's own structure decides";
        }
        if (!labelNote.empty()) {
            report.note += (report.note.empty() ? "" : "; ") + labelNote;
        }
    }

    bool walked = false;
    if (structure == kSpki) {
        walked = WalkSubjectPublicKeyInfo(body, report);
    } else if (structure == kPkcs1Public) {
        walked = WalkRsaPublicKey(body, report);
    } else if (structure == kPkcs8) {
        walked = WalkPrivateKeyInfo(body, report);
    } else {
        walked = WalkRsaPrivateKey(body, report);
    }
    if (!walked) {
        return report;
    }

    std::uint32_t exponent = 0;
    ByteString modulus;
    RsaKeyParts parts;
    report.parses = report.kind == KeyKind::Private ? ParsePrivateKeyPem(bytes, parts)
                                                    : ParsePublicKeyPem(bytes, exponent, modulus);
    if (!report.parses) {
        report.problem = "the library's parser does not read this " + std::string(structure);
    } else if (!PlatformTakes(bytes, report.kind)) {
        report.problem =
            "the platform refused the key (a modulus size it does not take, or "
            "numbers that do not form an RSA key)";
        // A runtime whose provider refuses a private key's width may still take its public
        // half: encrypting and verifying then work from the same file.
        if (report.kind == KeyKind::Private) {
            report.publicHalfImports = PlatformTakes(PublicHalfOf(bytes), KeyKind::Public);
            if (report.publicHalfImports) {
                report.note += std::string(report.note.empty() ? "" : "; ") +
                               "its public half imports: encrypt and verify take this file";
            }
        }
    }
    return report;
}

ByteString PublicHalfOf(ByteView privateKeyText) {
    RsaKeyParts parts;
    if (!ParsePrivateKeyPem(privateKeyText, parts)) {
        return {};
    }
    return BuildPublicKeyPem(parts.publicExponent, parts.modulus);
}

}  // namespace qarvex::cli
