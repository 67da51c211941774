// JSON Web Keys (RFC 7517, RSA members from RFC 7518 section 6.3): a JSON object with
// "kty": "RSA", the public "n" and "e", and for a private key "d", "p", "q", "dp", "dq", "qi",
// each a big-endian number in unpadded base64url. A JWK Set {"keys": [...]} holding one RSA
// key is taken as that key.
#include <string>
#include <vector>

#include "foreign_keys.h"
#include "key_numbers.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

// A JSON value, as far as a key needs it: strings keep their (unescaped) bytes, objects their
// members in order, arrays their items; numbers, true, false and null only their place.
struct Json {
    enum class Type { Other, String, Array, Object } type = Type::Other;
    // Filled only for a String, with escapes already decoded.
    ByteString text;
    // An object's member names, and their values at the same places (a vector of pairs would
    // need Json complete here).
    std::vector<std::string> names;
    // values[i] belongs to names[i]. Duplicate names are all kept.
    std::vector<Json> values;
    std::vector<Json> items;

    const Json* Member(std::string_view name) const;
};

// A linear search that returns the first match, so with a repeated member name the first one wins.
// The pointer stays valid only while values is left unchanged.
const Json* Json::Member(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return &values[i];
        }
    }
    return nullptr;
}

// A strict reader of one JSON text (RFC 8259), nested at most kDepth deep.
class JsonReader {
  public:
    // text_ is a view, so the text must outlive the reader.
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The fault, or empty when the text is one JSON value with nothing but blanks after it.
    std::string Read(Json& value) {
        if (!Value(value, 0)) {
            return fault_;
        }
        Blanks();
        return at_ == text_.size() ? std::string() : Fault("text follows the JSON value");
    }

  private:
    static constexpr int kDepth = 16;

    std::string Fault(std::string_view what) {
        if (fault_.empty()) {
            // Only the first fault is kept, and later calls return it unchanged, so the message
            // gives the position where reading first failed: at_ = 12 in a 40-byte text gives
            // "...at byte 12 (a string was expected)".
            fault_ = at_ >= text_.size() ? "the JSON text ends early (" + std::string(what) + ")"
                                         : "the JSON text is not well formed at byte " +
                                               std::to_string(at_) + " (" + std::string(what) + ")";
        }
        return fault_;
    }
    bool Failed(std::string_view what) {
        Fault(what);
        return false;
    }
    void Blanks() {
        // Only the four JSON blank characters are skipped.
        while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != text_.npos) {
            ++at_;
        }
    }
    bool Take(char c) {
        // Blanks are skipped before every token that Take expects.
        Blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool String(ByteString& out) {
        if (!Take('"')) {
            return Failed("a string was expected");
        }
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return Failed("a control character in a string");
            }
            if (c == '\\') {
                // A backslash as the last byte ends the loop and leads to the "not closed" fault
                // below.
                if (at_ >= text_.size()) {
                    break;
                }
                const char escaped = text_[at_++];
                const std::string_view from = "\"\\/bfnrt";
                const std::string_view to = "\"\\/\b\f\n\r\t";
                if (escaped == 'u') {
                    // Key members hold ASCII only: a \u escape of anything else cannot be part
                    // of one, and stands for a byte that fails the Base64 check.
                    const std::string_view hex = text_.substr(at_, 4);
                    if (hex.size() != 4 ||
                        hex.find_first_not_of("0123456789abcdefABCDEF") != hex.npos) {
                        return Failed("a \\u escape without four hex digits");
                    }
                    const unsigned long code = std::stoul(std::string(hex), nullptr, 16);
                    c = code < 0x80 ? static_cast<char>(code) : '\x7F';
                    at_ += 4;
                } else if (from.find(escaped) != from.npos) {
                    // The two strings line up by index: 'n' at index 5 in from maps to '\n' at
                    // index 5 in to.
                    c = to[from.find(escaped)];
                } else {
                    return Failed("an unknown escape in a string");
                }
            }
            out.push_back(static_cast<std::uint8_t>(c));
        }
        if (at_ >= text_.size()) {
            return Failed("a string is not closed");
        }
        ++at_;
        return true;
    }

    bool Value(Json& value, int depth) {
        // The top value has depth 0, and each container adds one, so a value inside 17 nested
        // containers fails.
        if (depth > kDepth) {
            return Failed("nested too deep");
        }
        Blanks();
        if (at_ >= text_.size()) {
            return Failed("a value was expected");
        }
        const char c = text_[at_];
        if (c == '"') {
            value.type = Json::Type::String;
            return String(value.text);
        }
        if (c == '{') {
            ++at_;
            value.type = Json::Type::Object;
            if (Take('}')) {
                return true;
            }
            do {
                ByteString name;
                Json member;
                if (!String(name) || (!Take(':') && Failed("a ':' was expected")) ||
                    !Value(member, depth + 1)) {
                    return false;
                }
                // Member names are kept as text, since Member compares them with string_view
                // names.
                value.names.emplace_back(AsText(name));
                value.values.push_back(std::move(member));
            } while (Take(','));
            return Take('}') || Failed("a ',' or '}' was expected");
        }
        if (c == '[') {
            ++at_;
            value.type = Json::Type::Array;
            if (Take(']')) {
                return true;
            }
            do {
                value.items.emplace_back();
                if (!Value(value.items.back(), depth + 1)) {
                    return false;
                }
            } while (Take(','));
            return Take(']') || Failed("a ',' or ']' was expected");
        }
        // A number, true, false or null: its characters, checked no further than that.
        const std::size_t end = text_.find_first_not_of("0123456789+-.eEtrufalsn", at_);
        // A character that starts no value, such as a stray ',' or '}', stops here.
        if (end == at_) {
            return Failed("a value was expected");
        }
        // The run ends at the first character outside the set, and npos means the value runs to
        // the end of the text.
        at_ = end == text_.npos ? text_.size() : end;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string fault_;
};

bool IsRsa(const Json& key) {
    const Json* kty = key.Member("kty");
    // Exact and case-sensitive: "rsa" is not an RSA key here.
    return kty != nullptr && kty->type == Json::Type::String && AsText(kty->text) == "RSA";
}

// The numbers of one JWK; the fault, or empty.
std::string ReadKey(const Json& jwk, ForeignKey& key) {
    const Json* kty = jwk.Member("kty");
    if (kty == nullptr || kty->type != Json::Type::String) {
        return "it has no \"kty\" member";
    }
    if (AsText(kty->text) != "RSA") {
        return "its key type (\"kty\") is \"" + FromFile(AsText(kty->text)) +
               "\", not \"RSA\"; qarvex takes RSA keys only";
    }
    // The presence of "d" alone decides private, whatever its type.
    const bool isPrivate = jwk.Member("d") != nullptr;
    key.kind = isPrivate ? KeyKind::Private : KeyKind::Public;
    key.what = isPrivate ? "a JSON Web Key (RSA private key)" : "a JSON Web Key (RSA public key)";
    // form is appended to, so "JSON Web Key" becomes "JSON Web Key (RSA private key)". kind, what
    // and form are set before any number is read, so a fault found later already names the right
    // kind of key.
    key.form += isPrivate ? " (RSA private key)" : " (RSA public key)";
    if (jwk.Member("oth") != nullptr) {
        return "it has more than two primes (\"oth\"), which the key file has no place for";
    }
    // This catches only the case where both primes are missing. When one is missing, the loop
    // below reports it by name.
    if (isPrivate && jwk.Member("p") == nullptr && jwk.Member("q") == nullptr) {
        return "the private key has no primes (\"p\", \"q\"), which the key file needs; "
               "export it with its CRT numbers";
    }
    ByteString exponent;
    RsaKeyParts& parts = key.parts;
    struct Number {
        std::string_view name;
        ByteString* out;
        bool needed;
    };
    // "n" and "e" are always required, and "d", "p", "q" and "qi" only for a private key. "dp" and
    // "dq" may be absent, in which case their parts are left untouched.
    const Number numbers[] = {{"n", &parts.modulus, true},
                              {"e", &exponent, true},
                              {"d", &parts.privateExponent, isPrivate},
                              {"p", &parts.prime1, isPrivate},
                              {"q", &parts.prime2, isPrivate},
                              {"dp", &parts.exponent1, false},
                              {"dq", &parts.exponent2, false},
                              {"qi", &parts.coefficient, isPrivate}};
    for (const auto& number : numbers) {
        const Json* member = jwk.Member(number.name);
        if (member == nullptr) {
            if (number.needed) {
                return "the member \"" + std::string(number.name) + "\" is missing";
            }
            continue;
        }
        if (member->type != Json::Type::String ||
            !DecodeBase64Number(member->text, true, *number.out)) {
            return "the member \"" + std::string(number.name) + "\" is not a number in base64url";
        }
    }
    std::string fault;
    // The exponent is decoded as bytes first and then converted; an empty fault means the key was
    // read.
    ExponentFromBytes(exponent, parts.publicExponent, fault);
    return fault;
}

}  // namespace

// nullopt is returned only when the first non-blank byte is not '{'. Any text that starts with '{'
// yields a ForeignKey, and a fault goes into its problem.
std::optional<ForeignKey> ReadJsonWebKey(std::string_view text, std::string_view name) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == text.npos || text[start] != '{') {
        return std::nullopt;
    }
    ForeignKey key{"JSON Web Key", "a JSON Web Key", KeyKind::Unknown, {}, {}};
    Json document;
    std::string fault = JsonReader(text).Read(document);
    const Json* chosen = &document;
    if (fault.empty()) {
        // A "keys" member makes the object a set, whatever else it holds. If "keys" is not an
        // array, rsaKeys stays 0 and the set is reported as holding no RSA key.
        if (const Json* set = document.Member("keys")) {
            key.form = "JSON Web Key Set";
            key.what = "a JSON Web Key Set";
            std::size_t rsaKeys = 0;
            if (set->type == Json::Type::Array) {
                for (const Json& item : set->items) {
                    if (IsRsa(item)) {
                        // chosen ends on the last RSA item, and it is used only when exactly one
                        // was found.
                        chosen = &item;
                        ++rsaKeys;
                    }
                }
            }
            if (rsaKeys != 1) {
                fault = rsaKeys == 0 ? "it holds no RSA key"
                                     : "it holds " + std::to_string(rsaKeys) +
                                           " RSA keys; take the one wanted into a file of its own";
            } else {
                key.form = "JSON Web Key Set holding one JSON Web Key";
            }
        }
    }
    if (fault.empty()) {
        fault = ReadKey(*chosen, key);
    }
    if (!fault.empty()) {
        key.problem = Unreadable(name, key.what, fault);
        // The numbers are cleared so that a key carrying a problem carries no numbers.
        key.parts.Clear();
    }
    return key;
}

}  // namespace qarvex::cli
