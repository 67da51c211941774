/*
 * Recognises RSA keys written in other systems' text forms and turns them into inspect's report.
 * ReadForeignKey tries each form's reader in turn. DescribeForeignKey fills a KeyDiagnosis from
 * the ForeignKey the first matching reader returns. ConvertCommand and Unreadable build the
 * sentences that these messages use.
 */
#include "foreign_keys.h"

#include "key_numbers.h"
#include "wording.h"

namespace qarvex::cli {

std::string Unreadable(std::string_view name, std::string_view what, std::string_view reason) {
    return (name == "-" ? std::string("standard input") : std::string(name)) + " holds " +
           std::string(what) + " that cannot be read: " + std::string(reason);
}

std::string ConvertCommand(std::string_view name) {
    if (name == "-") {
        return "qarvex convert KEYFILE KEYFILE.pem";
    }
    std::string stem(name);
    // Only the first matching extension is removed, and only when something is left before it:
    // "key.pub" becomes "key.pem", "a.key.pub" becomes "a.key.pem", and a file named just ".pub"
    // becomes ".pub.pem".
    for (const std::string_view extension : {".xml", ".json", ".jwk", ".ppk", ".pub", ".key"}) {
        if (stem.size() > extension.size() && stem.ends_with(extension)) {
            stem.resize(stem.size() - extension.size());
            break;
        }
    }
    return "qarvex convert " + ShellWord(name) + " " + ShellWord(stem + ".pem");
}

void DescribeForeignKey(const ForeignKey& key, std::string_view name, KeyDiagnosis& report) {
    report.form = key.form;
    report.kind = key.kind;
    report.named = true;
    // A key with a problem reports only its form, kind and problem; its size and exponent in the
    // report are left as they were.
    if (!key.problem.empty()) {
        report.problem = key.problem;
        return;
    }
    report.modulusBits = BitLength(key.parts.modulus);
    report.publicExponent = key.parts.publicExponent;
    // Even a readable key gets a problem, because the library cannot import it, and that reason
    // carries the convert command.
    report.problem = (name == "-" ? std::string("standard input") : std::string(name)) + " holds " +
                     key.what + ", a form qarvex does not read; as PEM: " + ConvertCommand(name);
}

std::optional<ForeignKey> ReadForeignKey(ByteView bytes, std::string_view name) {
    // Like every key text, the text ends at its first zero byte.
    std::string_view text = AsText(bytes);
    text = text.substr(0, text.find('\0'));
    // A UTF-8 byte order mark, as Windows editors write one, is no part of the key.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    // The first reader that recognises the text wins, so the order decides between forms; nullopt
    // from all four means none of these forms.
    for (auto* reader : {ReadXmlKey, ReadJsonWebKey, ReadOpenSshKey, ReadPuttyKey}) {
        if (auto key = reader(text, name)) {
            return key;
        }
    }
    return std::nullopt;
}

}  // namespace qarvex::cli
