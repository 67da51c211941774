// RSA keys in SSH's forms: OpenSSH's private key file ("openssh-key-v1", PROTOCOL.key in
// OpenSSH's sources), the ssh-rsa public key line (RFC 4253 section 6.6), and PuTTY's .ppk
// files of versions 2 and 3. Only unencrypted private keys are read; an encrypted one is named
// with the command that decrypts it.
#include <algorithm>
#include <string>
#include <vector>

#include "codec/pem.h"
#include "conversions.h"
#include "foreign_keys.h"
#include "key_numbers.h"
#include "ssh_reader.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

constexpr std::string_view kRsaType = "ssh-rsa";

std::string Named(std::string_view name) {
    return name == "-" ? std::string("standard input") : std::string(name);
}

std::string In(std::string_view name) {
    return CommandWord(name == "-" ? std::string_view("KEYFILE") : name);
}

std::string PlainCopy(std::string_view name) {
    std::string stem = name == "-" ? std::string("KEYFILE") : std::string(name);
    for (const std::string_view extension : {".ppk", ".pem", ".key"}) {
        if (stem.size() > extension.size() && stem.ends_with(extension)) {
            stem.resize(stem.size() - extension.size());
            break;
        }
    }
    return CommandWord(stem + "-plain.pem");
}

ByteView Significant(ByteView number) {
    const auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b; });
    return number.subspan(static_cast<std::size_t>(first - number.begin()));
}

bool SameNumber(ByteView a, ByteView b) {
    return std::ranges::equal(Significant(a), Significant(b));
}

// The public blob of an ssh-rsa key: "ssh-rsa", e, n. False when it names another type (or
// none); true with fault set when it is an RSA blob that does not read.
bool ReadRsaPublicBlob(ByteView blob, RsaKeyParts& parts, std::string& fault) {
    SshReader reader(blob);
    std::string type;
    if (!reader.String(type) || type != kRsaType) {
        return false;
    }
    ByteView e;
    ByteView n;
    if (!reader.PositiveMpint(e) || !reader.PositiveMpint(n) || Significant(n).empty()) {
        fault = "its public key blob is cut short or damaged";
        return true;
    }
    parts.modulus = ToBytes(n);
    ExponentFromBytes(e, parts.publicExponent, fault);
    return true;
}

// The numbers of a private key that travel after n and e, in the order a form lists them.
struct PrivateNumbers {
    ByteView d, p, q, iqmp;
};

void TakePrivate(const PrivateNumbers& numbers, RsaKeyParts& parts) {
    parts.privateExponent = ToBytes(numbers.d);
    parts.prime1 = ToBytes(numbers.p);
    parts.prime2 = ToBytes(numbers.q);
    parts.coefficient = ToBytes(numbers.iqmp);
}

// Reads the private section of an unencrypted openssh-key-v1 file; the fault, or empty.
std::string ReadOpenSshPrivateSection(ByteView section, RsaKeyParts& parts) {
    SshReader reader(section);
    std::uint32_t check1 = 0;
    std::uint32_t check2 = 0;
    std::string type;
    ByteView n;
    ByteView e;
    PrivateNumbers numbers;
    if (!reader.Uint32(check1) || !reader.Uint32(check2)) {
        return "its private section is cut short";
    }
    if (check1 != check2) {
        return "the two check numbers of its private section differ (a damaged file)";
    }
    if (!reader.String(type) || type != kRsaType || !reader.PositiveMpint(n) ||
        !reader.PositiveMpint(e) || !reader.PositiveMpint(numbers.d) ||
        !reader.PositiveMpint(numbers.iqmp) || !reader.PositiveMpint(numbers.p) ||
        !reader.PositiveMpint(numbers.q)) {
        return "its private key is cut short or damaged";
    }
    std::string fault;
    ExponentFromBytes(e, parts.publicExponent, fault);
    if (!SameNumber(n, parts.modulus) || Significant(e).size() > 4) {
        return fault.empty() ? "its public key and its private key are not one key" : fault;
    }
    TakePrivate(numbers, parts);
    return fault;
}

std::optional<ForeignKey> OpenSshPrivate(std::string_view text, std::string_view name) {
    const ByteString between =
        TextBetween(AsBytes(text), AsBytes("-----BEGIN OPENSSH PRIVATE KEY-----"),
                    AsBytes("-----END OPENSSH PRIVATE KEY-----"));
    ByteString body;
    if (!DecodeBase64Number(between, false, body)) {
        return std::nullopt;
    }
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    SshReader reader(body);
    std::string cipher;
    std::string kdf;
    std::uint32_t count = 0;
    ByteView skipped;
    ByteView publicBlob;
    if (!AsText(body).starts_with(kMagic) || !reader.Skip(kMagic.size()) ||
        !reader.String(cipher) || !reader.String(kdf) || !reader.Field(skipped) ||
        !reader.Uint32(count) || count != 1 || !reader.Field(publicBlob)) {
        return std::nullopt;
    }
    ForeignKey key{
        "OpenSSH private key (ssh-rsa)", "an OpenSSH RSA private key", KeyKind::Private, {}, {}};
    std::string fault;
    if (!ReadRsaPublicBlob(publicBlob, key.parts, fault)) {
        return std::nullopt;
    }
    if (cipher != "none" || kdf != "none") {
        key.problem = Named(name) +
                      " holds an OpenSSH private key encrypted with a passphrase, and convert "
                      "reads unencrypted keys only; decrypted as PEM: " +
                      OpenSshPrivateToPem(In(name), PlainCopy(name)) +
                      " (ssh-keygen asks for its passphrase)";
        key.parts.Clear();
        return key;
    }
    ByteView section;
    if (fault.empty()) {
        fault = reader.Field(section) ? ReadOpenSshPrivateSection(section, key.parts)
                                      : "its private section is cut short";
    }
    if (!fault.empty()) {
        key.problem = Unreadable(name, key.what, fault);
        key.parts.Clear();
    }
    return key;
}

// "ssh-rsa AAAA... comment", as in id_rsa.pub and authorized_keys.
std::optional<ForeignKey> OpenSshPublicLine(std::string_view text, std::string_view name) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    text = text.substr(std::min(start, text.size()));
    if (!text.starts_with("ssh-rsa ") && !text.starts_with("ssh-rsa\t")) {
        return std::nullopt;
    }
    text.remove_prefix(kRsaType.size());
    text = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
    const std::string_view base64 = text.substr(0, text.find_first_of(" \t\r\n"));
    ForeignKey key{
        "OpenSSH public key line (ssh-rsa)", "an OpenSSH RSA public key", KeyKind::Public, {}, {}};
    ByteString blob;
    std::string fault;
    if (!DecodeBase64Number(AsBytes(base64), false, blob)) {
        fault = "its key is not Base64";
    } else if (!ReadRsaPublicBlob(blob, key.parts, fault)) {
        fault = "its key blob is not an ssh-rsa key";
    }
    if (!fault.empty()) {
        key.problem = Unreadable(name, key.what, fault);
        key.parts.Clear();
    }
    return key;
}

// A .ppk file: "Name: value" header lines, and the blobs in Base64 over the number of lines
// that "Public-Lines" and "Private-Lines" give. The MAC at the end is not checked: it guards
// the file against changes, while the numbers are checked for belonging together anyway.
class PuttyFile {
  public:
    explicit PuttyFile(std::string_view text) : text_(text) {}

    // The value of the next line, which must be "name: value".
    bool Header(std::string_view name, std::string_view& value) {
        const std::string_view line = Line();
        if (!line.starts_with(name) || line.substr(name.size()).substr(0, 2) != ": ") {
            return false;
        }
        value = line.substr(name.size() + 2);
        return true;
    }
    // The blob under "name: N", as N lines of Base64.
    bool Blob(std::string_view name, ByteString& blob) {
        std::string_view count;
        if (!Header(name, count) || count.empty() || count.size() > 4 ||
            count.find_first_not_of("0123456789") != count.npos) {
            return false;
        }
        ByteString base64;
        for (int lines = std::stoi(std::string(count)); lines > 0; --lines) {
            const std::string_view line = Line();
            if (line.empty()) {
                return false;
            }
            Append(base64, line);
        }
        return DecodeBase64Number(base64, false, blob);
    }
    // Passes over header lines until one named name; false when there is none.
    bool SkipTo(std::string_view name) {
        while (!text_.empty()) {
            const std::string_view rest = text_;
            if (Line().starts_with(std::string(name) + ":")) {
                text_ = rest;
                return true;
            }
        }
        return false;
    }

    std::string_view NextLine() { return Line(); }

  private:
    std::string_view Line() {
        const std::size_t end = text_.find('\n');
        std::string_view line = text_.substr(0, end);
        text_ = end == text_.npos ? std::string_view{} : text_.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        return line;
    }

    std::string_view text_;
};

std::optional<ForeignKey> PuttyPrivate(std::string_view text, std::string_view name) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    PuttyFile file(text.substr(std::min(start, text.size())));
    std::string_view first = file.NextLine();
    while (first.ends_with(' ') || first.ends_with('\t')) {
        first.remove_suffix(1);
    }
    // Other versions and algorithms, and damaged first lines, are named by recognition.
    constexpr std::string_view kVersion2 = "PuTTY-User-Key-File-2: ";
    constexpr std::string_view kVersion3 = "PuTTY-User-Key-File-3: ";
    if (!(first.starts_with(kVersion2) || first.starts_with(kVersion3)) ||
        first.substr(kVersion2.size()) != kRsaType) {
        return std::nullopt;
    }
    ForeignKey key{
        "PuTTY private key (ssh-rsa)", "a PuTTY RSA private key", KeyKind::Private, {}, {}};
    std::string_view encryption;
    std::string fault;
    ByteString publicBlob;
    ByteString privateBlob;
    if (!file.Header("Encryption", encryption)) {
        fault = "its second line is not \"Encryption: ...\"";
    } else if (encryption != "none") {
        key.problem =
            Named(name) + " holds a PuTTY private key encrypted with a passphrase (" +
            FromFile(encryption) +
            "), and convert reads unencrypted keys only; decrypted as PEM: " +
            // PuTTY for Windows converts in PuTTYgen's window alone.
            (kNativeShells == Shells::Windows
                 ? PuttyToPem(In(name), PlainCopy(name))
                 : "puttygen " + In(name) + " -O private-openssh --new-passphrase /dev/null -o " +
                       PlainCopy(name)) +
            " (puttygen asks for its passphrase)";
        return key;
    } else if (!file.SkipTo("Public-Lines") || !file.Blob("Public-Lines", publicBlob)) {
        fault = "its public key lines are missing, cut short or not Base64";
    } else if (!ReadRsaPublicBlob(publicBlob, key.parts, fault)) {
        fault = "its public key blob is not an ssh-rsa key";
    } else if (fault.empty() &&
               (!file.SkipTo("Private-Lines") || !file.Blob("Private-Lines", privateBlob))) {
        fault = "its private key lines are missing, cut short or not Base64";
    }
    PrivateNumbers numbers;
    if (fault.empty()) {
        SshReader reader(privateBlob);
        if (!reader.PositiveMpint(numbers.d) || !reader.PositiveMpint(numbers.p) ||
            !reader.PositiveMpint(numbers.q) || !reader.PositiveMpint(numbers.iqmp)) {
            fault = "its private key blob is cut short or damaged";
        } else {
            TakePrivate(numbers, key.parts);
        }
    }
    if (!fault.empty()) {
        key.problem = Unreadable(name, key.what, fault);
        key.parts.Clear();
    }
    return key;
}

}  // namespace

std::optional<ForeignKey> ReadOpenSshKey(std::string_view text, std::string_view name) {
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != text.npos) {
        return OpenSshPrivate(text, name);
    }
    return OpenSshPublicLine(text, name);
}

std::optional<ForeignKey> ReadPuttyKey(std::string_view text, std::string_view name) {
    return PuttyPrivate(text, name);
}

}  // namespace qarvex::cli
