// Base64Decode on any text, and Base64Encode then Base64Decode on any bytes.
#include <cstddef>
#include <cstdint>

#include "codec/base64.h"
#include "fuzz_check.h"

using namespace qarvex;
using qarvex::fuzz::Equal;

namespace {

bool InAlphabetOrPad(std::uint8_t ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/' || ch == '=';
}

// The encoding cut into lines by CR LF and sprinkled with spaces, both of which decoding deletes.
ByteString SpreadOut(ByteView encoded, std::size_t width) {
    ByteString out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i != 0 && i % width == 0) {
            Append(out, " \r\n ");
        }
        out.push_back(encoded[i]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input = fuzz::Input(data, size);

    // Any text: never more than three bytes per group of four characters.
    const ByteString decoded = Base64Decode(input);
    FUZZ_CHECK(decoded.size() <= (size + 3) / 4 * 3);
    FUZZ_CHECK(Equal(Base64Decode(Base64Encode(decoded)), decoded));

    // Any bytes: a padded single line of the alphabet that decodes back to them.
    const ByteString encoded = Base64Encode(input);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    for (const std::uint8_t ch : encoded) {
        FUZZ_CHECK(InAlphabetOrPad(ch));
    }
    FUZZ_CHECK(Equal(Base64Decode(encoded), input));
    const std::size_t width = size == 0 ? 4 : 4 * (1 + data[0] % 20);
    FUZZ_CHECK(Equal(Base64Decode(SpreadOut(encoded, width)), input));
    return 0;
}
