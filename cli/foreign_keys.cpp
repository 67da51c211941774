#include "foreign_keys.h"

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
    for (const std::string_view extension : {".xml", ".json", ".jwk", ".ppk", ".pub", ".key"}) {
        if (stem.size() > extension.size() && stem.ends_with(extension)) {
            stem.resize(stem.size() - extension.size());
            break;
        }
    }
    return "qarvex convert " + ShellWord(name) + " " + ShellWord(stem + ".pem");
}

std::optional<ForeignKey> ReadForeignKey(ByteView bytes, std::string_view name) {
    // Like every key text, the text ends at its first zero byte.
    std::string_view text = AsText(bytes);
    text = text.substr(0, text.find('\0'));
    // A UTF-8 byte order mark, as Windows editors write one, is no part of the key.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    for (auto* reader : {ReadXmlKey, ReadJsonWebKey, ReadOpenSshKey, ReadPuttyKey}) {
        if (auto key = reader(text, name)) {
            return key;
        }
    }
    return std::nullopt;
}

}  // namespace qarvex::cli
