#include "key_recognition.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "codec/pem.h"
#include "conversions.h"
#include "der_elements.h"
#include "ssh_reader.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

constexpr std::string_view kRsaOnly = "qarvex takes RSA keys only (qarvex genkey makes a pair)";

std::string Article(std::string_view word) {
    return (!word.empty() && std::string_view("AEIOUaeiou").find(word.front()) != word.npos) ||
                   word.starts_with("RSA") || word.starts_with("X") || word.starts_with("SM2")
               ? "an "
               : "a ";
}

// The command's argument for the file, and a name for the file a conversion writes.
std::string In(std::string_view name) {
    return name == "-" ? std::string("KEYFILE") : CommandWord(name);
}

std::string Out(std::string_view name, std::string_view suffix) {
    std::string base = name == "-" ? std::string("KEYFILE") : std::string(name);
    for (const std::string_view extension :
         {".pem", ".der", ".crt", ".cer", ".key", ".csr", ".p12", ".pfx", ".ppk"}) {
        if (base.size() > extension.size() && base.ends_with(extension)) {
            base.resize(base.size() - extension.size());
            break;
        }
    }
    return CommandWord(base + std::string(suffix));
}

std::string Holds(std::string_view name, std::string_view what) {
    return (name == "-" ? std::string("standard input") : std::string(name)) + " holds " +
           std::string(what);
}

Recognition OtherAlgorithm(std::string_view name, std::string_view form, std::string_view algorithm,
                           std::string_view kind) {
    const std::string what =
        Article(algorithm) + std::string(algorithm) + " " + std::string(kind) + " key";
    return {
        std::string(form), Holds(name, what) + ", not an RSA key; " + std::string(kRsaOnly), {}};
}

// The public key of a certificate's or a request's SubjectPublicKeyInfo, by its algorithm.
std::string SpkiAlgorithm(const DerElement& spki) {
    const std::vector<DerElement> parts = ChildElements(spki.content);
    return parts.size() == 2 && parts[0].tag == kSequence ? AlgorithmName(parts[0]) : "unknown";
}

bool IsRsaName(std::string_view algorithm) {
    return algorithm == "RSA" || algorithm == "RSA-PSS";
}

std::optional<Recognition> Certificate(const std::vector<DerElement>& tbs, std::string_view name,
                                       bool binary) {
    const std::size_t spkiAt = (tbs[0].tag == kContext0 ? 1 : 0) + 5;
    if (tbs.size() <= spkiAt || tbs[spkiAt].tag != kSequence) {
        return std::nullopt;
    }
    const std::string algorithm = SpkiAlgorithm(tbs[spkiAt]);
    Recognition r{"X.509 certificate", {}, {}};
    if (!IsRsaName(algorithm)) {
        r.problem = Holds(name, "an X.509 certificate for " + Article(algorithm) + algorithm +
                                    " key, not an RSA key; " + std::string(kRsaOnly));
        return r;
    }
    r.problem = Holds(name, "an X.509 certificate, not a key; its public key: ") +
                PublicKeyOf("x509", binary, In(name), Out(name, "-public.pem"));
    return r;
}

std::optional<Recognition> Request(const std::vector<DerElement>& info, std::string_view name,
                                   bool binary) {
    const std::string algorithm = SpkiAlgorithm(info[2]);
    Recognition r{"PKCS #10 certificate signing request", {}, {}};
    if (!IsRsaName(algorithm)) {
        r.problem = Holds(name, "a certificate signing request for " + Article(algorithm) +
                                    algorithm + " key, not an RSA key; " + std::string(kRsaOnly));
        return r;
    }
    r.problem = Holds(name, "a certificate signing request, not a key; its public key: ") +
                PublicKeyOf("req", binary, In(name), Out(name, "-public.pem"));
    return r;
}

// "ssh-rsa" as "RSA", "ecdsa-sha2-nistp256" as "ECDSA (P-256)" and so on.
std::string SshAlgorithm(std::string_view type) {
    if (type == "ssh-rsa") {
        return "RSA";
    }
    if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
        return "Ed25519";
    }
    if (type == "ssh-dss") {
        return "DSA";
    }
    if (type.starts_with("ecdsa-sha2-nistp") || type.starts_with("sk-ecdsa-sha2-nistp")) {
        const std::string_view curve = type.substr(type.find("nistp") + 5);
        return "ECDSA (P-" + FromFile(curve.substr(0, curve.find('@'))) + ")";
    }
    return FromFile(type);
}

std::optional<Recognition> OpenSshPrivate(std::string_view text, std::string_view name) {
    const ByteString between =
        TextBetween(AsBytes(text), AsBytes("-----BEGIN OPENSSH PRIVATE KEY-----"),
                    AsBytes("-----END OPENSSH PRIVATE KEY-----"));
    ByteString base64;
    std::copy_if(between.begin(), between.end(), std::back_inserter(base64),
                 [](std::uint8_t c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
    const ByteString body = Base64Decode(base64);
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    std::string cipher;
    std::string kdf;
    std::string options;
    std::uint32_t count = 0;
    std::string publicBlob;
    std::string type = "an unreadable type";
    if (AsText(body).starts_with(kMagic)) {
        SshReader reader(ByteView(body).subspan(kMagic.size()));
        if (reader.String(cipher) && reader.String(kdf) && reader.String(options) &&
            reader.Uint32(count) && count >= 1 && reader.String(publicBlob)) {
            SshReader inner(AsBytes(publicBlob));
            inner.String(type);
        }
    }
    const std::string algorithm = SshAlgorithm(type);
    Recognition r{"OpenSSH private key (" + FromFile(type) + ")", {}, {}};
    if (algorithm != "RSA") {
        r.problem = Holds(name, "an OpenSSH " + algorithm + " private key, not an RSA key; " +
                                    std::string(kRsaOnly));
        return r;
    }
    r.problem = Holds(name, "an OpenSSH private key, a form qarvex does not read; as PEM: ") +
                OpenSshPrivateToPem(In(name), Out(name, ".pem"));
    if (!cipher.empty() && cipher != "none") {
        r.problem += " (ssh-keygen asks for its passphrase)";
    }
    return r;
}

std::optional<Recognition> OpenSshPublicLine(std::string_view text, std::string_view name) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    const std::string_view line = text.substr(start);
    const std::string_view type = line.substr(0, line.find_first_of(" \t"));
    static constexpr std::string_view kTypes[] = {"ssh-rsa",         "ssh-ed25519",
                                                  "ssh-dss",         "ecdsa-sha2-nistp",
                                                  "sk-ssh-ed25519@", "sk-ecdsa-sha2-nistp"};
    if (type.size() == line.size() ||
        std::none_of(std::begin(kTypes), std::end(kTypes),
                     [&](std::string_view known) { return type.starts_with(known); })) {
        return std::nullopt;
    }
    const std::string algorithm = SshAlgorithm(type);
    Recognition r{"OpenSSH public key line (" + FromFile(type) + ")", {}, {}};
    if (algorithm != "RSA") {
        r.problem = Holds(name, "an OpenSSH " + algorithm + " public key, not an RSA key; " +
                                    std::string(kRsaOnly));
        return r;
    }
    r.problem =
        Holds(name, "an OpenSSH public key (ssh-rsa), a form qarvex does not read; as PEM: ") +
        OpenSshPublicToPem(In(name), Out(name, ".pem"));
    return r;
}

std::optional<Recognition> Ssh2Public(std::string_view text, std::string_view name) {
    // RFC 4716 keeps header lines ("Comment: ...") and the Base64 between its markers.
    const std::size_t begin = text.find("---- BEGIN SSH2 PUBLIC KEY ----");
    const std::size_t end = text.find("---- END SSH2 PUBLIC KEY ----");
    std::string type = "an unreadable type";
    if (begin != text.npos && end != text.npos && end > begin) {
        std::string base64;
        std::string_view body = text.substr(begin, end - begin);
        body = body.substr(body.find('\n') + 1);
        bool continued = false;
        while (!body.empty()) {
            const std::size_t stop = body.find('\n');
            const std::string_view line = body.substr(0, stop);
            const bool header = continued || line.find(':') != line.npos;
            continued = header && line.ends_with("\\");
            if (!header) {
                base64 += line;
            }
            body = stop == body.npos ? std::string_view{} : body.substr(stop + 1);
        }
        SshReader(Base64Decode(AsBytes(base64))).String(type);
    }
    const std::string algorithm = SshAlgorithm(type);
    Recognition r{"SSH2 public key (RFC 4716, " + FromFile(type) + ")", {}, {}};
    if (algorithm != "RSA") {
        r.problem = Holds(
            name, "an SSH2 " + algorithm + " public key, not an RSA key; " + std::string(kRsaOnly));
        return r;
    }
    r.problem =
        Holds(name, "an SSH2 public key (RFC 4716), a form qarvex does not read; as PEM: ") +
        Ssh2PublicToPem(In(name), Out(name, ".openssh.pub"), Out(name, ".pem"));
    return r;
}

// The header line is "PuTTY-User-Key-File-N: TYPE"; a file cut short or damaged may lack the
// colon, the type or the line end.
std::optional<Recognition> PuttyKey(std::string_view text, std::string_view name) {
    const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t colon = line.find(':');
    std::string_view type = colon == line.npos ? std::string_view() : line.substr(colon + 1);
    type.remove_prefix(std::min(type.find_first_not_of(" \t"), type.size()));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    const std::string convert = PuttyToPem(In(name), Out(name, ".pem"));
    if (type.empty()) {
        return Recognition{"PuTTY private key (no key type named)",
                           Holds(name,
                                 "a PuTTY private key whose first line names no key type, a "
                                 "form qarvex does not read; an RSA one as PEM: ") +
                               convert,
                           {}};
    }
    const std::string algorithm = SshAlgorithm(type);
    Recognition r{"PuTTY private key (" + FromFile(type) + ")", {}, {}};
    if (algorithm != "RSA") {
        r.problem = Holds(name, "a PuTTY " + algorithm + " private key, not an RSA key; " +
                                    std::string(kRsaOnly));
        return r;
    }
    r.problem = Holds(name, "a PuTTY private key, a form qarvex does not read; as PEM: ") + convert;
    return r;
}

Recognition Encrypted(std::string_view name, std::string form, bool binary) {
    return {
        std::move(form),
        Holds(name, "a private key encrypted with a passphrase; only unencrypted keys import: ") +
            DecryptedKey(binary, In(name), Out(name, "-plain.pem")),
        {}};
}

// An RSA key whose identifier (1.2.840.113549.1.1.10) says it is for PSS signatures only. The
// numbers are an ordinary RSA key, which imports; the restriction is what the message names.
Recognition PssOnly() {
    return {{},
            {},
            "RSASSA-PSS key: the key was made for PSS signatures only; the library signs "
            "and encrypts with PKCS #1 v1.5, which peers that keep to the restriction refuse",
            true};
}

// The label of the first BEGIN line, if the text has one.
std::optional<std::string_view> FirstLabel(std::string_view text) {
    const std::size_t begin = text.find("-----BEGIN ");
    if (begin == text.npos) {
        return std::nullopt;
    }
    const std::size_t close = text.find("-----", begin + 11);
    if (close == text.npos) {
        return std::nullopt;
    }
    return text.substr(begin + 11, close - begin - 11);
}

}  // namespace

bool IsBinaryDer(ByteView bytes) {
    ByteView rest = bytes;
    DerElement element;
    if (bytes.empty() || bytes[0] != kSequence || !ReadAnyElement(rest, element) || !rest.empty()) {
        return false;
    }
    // A text that happens to read as DER (it would start with "0") holds no control bytes.
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t c) {
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    });
}

std::optional<Recognition> RecognizeText(std::string_view text, std::string_view name) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == text.npos) {
        return std::nullopt;
    }
    const std::string_view trimmed = text.substr(start);
    if (trimmed.starts_with("PuTTY-User-Key-File-")) {
        return PuttyKey(trimmed, name);
    }
    if (trimmed.starts_with("---- BEGIN SSH2 PUBLIC KEY ----")) {
        return Ssh2Public(trimmed, name);
    }
    if (auto line = OpenSshPublicLine(trimmed, name)) {
        return line;
    }
    const auto label = FirstLabel(text);
    if (!label) {
        return std::nullopt;
    }
    const std::string form = "PEM \"" + FromFile(*label) + "\"";
    if (*label == "OPENSSH PRIVATE KEY") {
        return OpenSshPrivate(text, name);
    }
    if (*label == "ENCRYPTED PRIVATE KEY") {
        return Encrypted(name, form + " holding PKCS #8 EncryptedPrivateKeyInfo", false);
    }
    if (text.find("Proc-Type: 4,ENCRYPTED") != text.npos) {
        return Encrypted(name, form + " encrypted with a passphrase (Proc-Type: 4,ENCRYPTED)",
                         false);
    }
    if (*label == "EC PRIVATE KEY" || *label == "EC PARAMETERS") {
        return OtherAlgorithm(name, form + " holding an EC key", "EC", "private");
    }
    if (*label == "DSA PRIVATE KEY") {
        return OtherAlgorithm(name, form + " holding a DSA key", "DSA", "private");
    }
    if (label->starts_with("PGP ")) {
        return Recognition{
            form,
            Holds(name, "an OpenPGP key block, not a key qarvex reads; " + std::string(kRsaOnly)),
            {}};
    }
    if (*label == "X509 CRL" || *label == "PKCS7" || *label == "CMS" || *label == "DH PARAMETERS") {
        return Recognition{
            form, Holds(name, "a \"" + std::string(*label) + "\" block, not a key"), {}};
    }
    return std::nullopt;
}

std::optional<Recognition> RecognizeDer(ByteView der, std::string_view name, bool binary) {
    ByteView rest = der;
    DerElement outer;
    if (!ReadAnyElement(rest, outer) || outer.tag != kSequence) {
        return std::nullopt;
    }
    const std::vector<DerElement> parts = ChildElements(outer.content);
    if (parts.size() < 2) {
        return std::nullopt;
    }
    // SubjectPublicKeyInfo: AlgorithmIdentifier, BIT STRING.
    if (parts.size() == 2 && parts[0].tag == kSequence && parts[1].tag == kBitString) {
        const std::string algorithm = AlgorithmName(parts[0]);
        if (algorithm == "RSA-PSS") {
            return PssOnly();
        }
        if (algorithm != "RSA") {
            return OtherAlgorithm(name, "SubjectPublicKeyInfo of " + algorithm, algorithm,
                                  "public");
        }
        return std::nullopt;
    }
    // EncryptedPrivateKeyInfo: AlgorithmIdentifier (the encryption), OCTET STRING.
    if (parts.size() == 2 && parts[0].tag == kSequence && parts[1].tag == kOctetString) {
        return Encrypted(name, "PKCS #8 EncryptedPrivateKeyInfo", binary);
    }
    if (parts[0].tag == kInteger && parts.size() >= 3) {
        const ByteView version = parts[0].content;
        // PrivateKeyInfo: version, AlgorithmIdentifier, OCTET STRING.
        if (parts[1].tag == kSequence && parts[2].tag == kOctetString) {
            const std::string algorithm = AlgorithmName(parts[1]);
            if (algorithm == "RSA-PSS") {
                return PssOnly();
            }
            if (algorithm != "RSA") {
                return OtherAlgorithm(name, "PKCS #8 PrivateKeyInfo of " + algorithm, algorithm,
                                      "private");
            }
            return std::nullopt;
        }
        // ECPrivateKey (SEC 1): version 1, OCTET STRING, then the curve and the public point.
        if (version.size() == 1 && version[0] == 1 && parts[1].tag == kOctetString) {
            return OtherAlgorithm(name, "SEC 1 ECPrivateKey", "EC", "private");
        }
        // PFX (PKCS #12): version 3, the authenticated safe as PKCS #7 data.
        if (version.size() == 1 && version[0] == 3 && parts[1].tag == kSequence) {
            const std::vector<DerElement> content = ChildElements(parts[1].content);
            if (!content.empty() && content[0].tag == kOid &&
                DottedOid(content[0].content) == "1.2.840.113549.1.7.1") {
                return Recognition{"PKCS #12 bundle",
                                   Holds(name, "a PKCS #12 bundle; its key: ") +
                                       Pkcs12Key(In(name), Out(name, "-key.pem")),
                                   {}};
            }
        }
        // DSAPrivateKey (OpenSSL): version 0, p, q, g, y, x.
        if (parts.size() == 6 && std::all_of(parts.begin(), parts.end(), [](const DerElement& e) {
                return e.tag == kInteger;
            })) {
            return OtherAlgorithm(name, "DSA private key", "DSA", "private");
        }
        return std::nullopt;
    }
    // Certificate or request: the signed body, the signature algorithm, the signature.
    if (parts.size() == 3 && parts[0].tag == kSequence && parts[1].tag == kSequence &&
        parts[2].tag == kBitString) {
        const std::vector<DerElement> body = ChildElements(parts[0].content);
        if (body.size() >= 6) {
            return Certificate(body, name, binary);
        }
        if (body.size() >= 3 && body[0].tag == kInteger && body[2].tag == kSequence) {
            return Request(body, name, binary);
        }
    }
    return std::nullopt;
}

}  // namespace qarvex::cli
