/*
 * Reads DER tag-length-value elements without checking them against any schema, splits a
 * constructed element's content into its children, and turns an AlgorithmIdentifier into a
 * readable name. ReadAnyElement does the reading. ChildElements calls it until the content is used
 * up. AlgorithmName uses ChildElements to reach the algorithm's OID and, for EC, the curve's OID,
 * renders each with DottedOid and matches it against fixed tables.
 */
#include "der_elements.h"

#include <string_view>

#include "wording.h"

namespace qarvex::cli {

bool ReadAnyElement(ByteView& rest, DerElement& element) {
    // A tag byte whose low five bits are all set starts a multi-byte tag number, which this reader
    // refuses; two bytes (tag and length) are the least any element needs.
    if (rest.size() < 2 || (rest[0] & 0x1F) == 0x1F) {
        return false;
    }
    std::size_t header = 2;
    std::size_t length = rest[1];
    // With the high bit set, the low seven bits count the big-endian length bytes that follow: 82
    // 01 00 gives count 2, length 256 and a four-byte header. A count of zero, or of more than
    // four, is refused.
    if (rest[1] & 0x80) {
        const std::size_t count = rest[1] & 0x7F;
        if (count == 0 || count > 4 || rest.size() < 2 + count) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | rest[2 + i];
        }
        header += count;
    }
    // Testing length against what is left after the header keeps header plus length from running
    // past the view.
    if (length > rest.size() - header) {
        return false;
    }
    // Both element and rest change only here, so a failed read leaves them as they were.
    element.tag = rest[0];
    element.content = rest.subspan(header, length);
    rest = rest.subspan(header + length);
    return true;
}

std::vector<DerElement> ChildElements(ByteView content) {
    std::vector<DerElement> children;
    DerElement element;
    while (!content.empty()) {
        if (!ReadAnyElement(content, element)) {
            // One unreadable child discards them all, so a bad content and an empty one look alike
            // to callers.
            return {};
        }
        children.push_back(element);
    }
    return children;
}

std::string DottedOid(ByteView oid) {
    std::string dotted;
    std::uint64_t value = 0;
    bool first = true;
    for (const std::uint8_t byte : oid) {
        // Each arc is base 128, with a set high bit meaning more bytes follow: 86 48 gives 6 << 7
        // | 0x48 = 840.
        value = value << 7 | (byte & 0x7F);
        if (byte & 0x80) {
            continue;
        }
        if (first) {
            // The first value packs two arcs as 40 * X + Y. Below 80, X is value / 40; from 80 up,
            // X is 2 and Y takes the rest. So 42 gives "1.2" and 100 gives "2.20".
            const std::uint64_t top = value < 80 ? value / 40 : 2;
            dotted = std::to_string(top) + "." + std::to_string(value - 40 * top);
            first = false;
        } else {
            dotted += '.';
            dotted += std::to_string(value);
        }
        value = 0;
    }
    return dotted;
}

std::string AlgorithmName(const DerElement& identifier) {
    const std::vector<DerElement> parts = ChildElements(identifier.content);
    // The identifier's own tag is not checked. Content that does not split into elements, or whose
    // first element is not an OID, gives "unknown".
    if (parts.empty() || parts[0].tag != kOid) {
        return "unknown";
    }
    const std::string oid = DottedOid(parts[0].content);
    struct Known {
        std::string_view oid;
        std::string_view name;
    };
    static constexpr Known kAlgorithms[] = {
        {"1.2.840.113549.1.1.1", "RSA"}, {"1.2.840.113549.1.1.10", "RSA-PSS"},
        {"1.2.840.10045.2.1", "EC"},     {"1.3.101.110", "X25519"},
        {"1.3.101.111", "X448"},         {"1.3.101.112", "Ed25519"},
        {"1.3.101.113", "Ed448"},        {"1.2.840.10040.4.1", "DSA"},
        {"1.2.840.113549.1.3.1", "DH"},  {"1.2.840.10046.2.1", "DH (X9.42)"},
        {"1.2.156.10197.1.301", "SM2"},
    };
    static constexpr Known kCurves[] = {
        {"1.2.840.10045.3.1.7", "P-256"},
        {"1.3.132.0.34", "P-384"},
        {"1.3.132.0.35", "P-521"},
        {"1.3.132.0.10", "secp256k1"},
    };
    for (const auto& known : kAlgorithms) {
        if (known.oid != oid) {
            continue;
        }
        std::string name(known.name);
        // Only EC is given a second OID as its curve. A curve missing from kCurves keeps its
        // dotted form after "curve ".
        if (name == "EC" && parts.size() > 1 && parts[1].tag == kOid) {
            const std::string curve = DottedOid(parts[1].content);
            std::string curveName = "curve " + FromFile(curve);
            for (const auto& c : kCurves) {
                if (c.oid == curve) {
                    curveName = std::string(c.name);
                }
            }
            name += " (" + curveName + ")";
        }
        return name;
    }
    return "algorithm " + FromFile(oid);
}

}  // namespace qarvex::cli
