// .NET's XML form of an RSA key, as RSA.ToXmlString and RSAKeyValue (XML Signature) write it:
//   <RSAKeyValue><Modulus>...</Modulus><Exponent>AQAB</Exponent>
//     <P>...</P><Q>...</Q><DP>...</DP><DQ>...</DQ><InverseQ>...</InverseQ><D>...</D>
//   </RSAKeyValue>
// with each number in Base64, big-endian; the last six only in a private key. Blanks and line
// breaks between and inside the elements are allowed, as an XML writer's indentation puts them.
#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "foreign_keys.h"
#include "key_numbers.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

struct Element {
    std::string_view name;
    ByteString* number;
    bool found = false;
};

std::string_view SkipBlanks(std::string_view text) {
    return text.substr(std::min(text.find_first_not_of(kBlanks), text.size()));
}

// Reads the child elements of <RSAKeyValue> into the numbers they name; unknown elements are
// passed over. Returns the fault, or empty.
std::string ReadElements(std::string_view body, std::span<Element> elements) {
    for (body = SkipBlanks(body); !body.empty(); body = SkipBlanks(body)) {
        if (body.starts_with("<!--")) {
            const std::size_t end = body.find("-->");
            if (end == body.npos) {
                return "a comment is not closed";
            }
            body.remove_prefix(end + 3);
            continue;
        }
        const std::size_t close = body.find('>');
        if (body[0] != '<' || close == body.npos || body[1] == '/') {
            return "the XML between the elements is not well formed (at \"" +
                   FromFile(body.substr(0, 16)) + "\")";
        }
        const std::string_view name = body.substr(1, close - 1);
        const std::string end = "</" + std::string(name) + ">";
        const std::size_t endAt = body.find(end, close + 1);
        if (endAt == body.npos) {
            return "the element <" + FromFile(name) + "> is not closed";
        }
        const std::string_view value = body.substr(close + 1, endAt - close - 1);
        for (auto& element : elements) {
            if (element.name != name) {
                continue;
            }
            if (element.found) {
                return "the element <" + std::string(name) + "> appears twice";
            }
            element.found = true;
            if (!DecodeBase64Number(AsBytes(value), false, *element.number)) {
                return "the element <" + std::string(name) + "> does not hold Base64";
            }
        }
        body.remove_prefix(endAt + end.size());
    }
    return {};
}

}  // namespace

std::optional<ForeignKey> ReadXmlKey(std::string_view text, std::string_view name) {
    text = SkipBlanks(text);
    if (text.starts_with("<?xml")) {
        const std::size_t end = text.find("?>");
        text = end == text.npos ? std::string_view{} : SkipBlanks(text.substr(end + 2));
    }
    constexpr std::string_view kOpen = "<RSAKeyValue";
    if (!text.starts_with(kOpen) || text.size() == kOpen.size() ||
        std::string_view(">/ \t\r\n").find(text[kOpen.size()]) == std::string_view::npos) {
        return std::nullopt;
    }
    ForeignKey key{".NET XML <RSAKeyValue>", "a .NET XML RSA key", KeyKind::Unknown, {}, {}};
    const std::size_t open = text.find('>');
    const std::size_t close = text.find("</RSAKeyValue>");
    if (open == text.npos || close == text.npos || close < open) {
        key.problem = Unreadable(name, key.what, "the text ends before </RSAKeyValue>");
        return key;
    }
    ByteString exponent;
    RsaKeyParts& parts = key.parts;
    std::array<Element, 8> elements{{{"Modulus", &parts.modulus},
                                     {"Exponent", &exponent},
                                     {"P", &parts.prime1},
                                     {"Q", &parts.prime2},
                                     {"DP", &parts.exponent1},
                                     {"DQ", &parts.exponent2},
                                     {"InverseQ", &parts.coefficient},
                                     {"D", &parts.privateExponent}}};
    std::string fault = ReadElements(text.substr(open + 1, close - open - 1), elements);
    const bool anyPrivate =
        std::any_of(elements.begin() + 2, elements.end(), [](const Element& e) { return e.found; });
    key.kind = anyPrivate ? KeyKind::Private : KeyKind::Public;
    key.what = anyPrivate ? "a .NET XML RSA private key" : "a .NET XML RSA public key";
    key.form += anyPrivate ? " (private key)" : " (public key)";
    for (const auto& element : elements) {
        // The private key needs its exponent and both primes with their coefficient; the CRT
        // exponents can be worked out from them.
        const bool needed = element.name == "Modulus" || element.name == "Exponent" ||
                            (anyPrivate && element.name != "DP" && element.name != "DQ");
        if (fault.empty() && needed && !element.found) {
            fault = "the element <" + std::string(element.name) + "> is missing";
        }
    }
    if (fault.empty()) {
        ExponentFromBytes(exponent, parts.publicExponent, fault);
    }
    if (!fault.empty()) {
        key.problem = Unreadable(name, key.what, fault);
        parts.Clear();
    }
    return key;
}

}  // namespace qarvex::cli
