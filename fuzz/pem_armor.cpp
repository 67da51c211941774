// ReadPemArmor on any key text; WrapLines on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/base64.h"
#include "codec/pem.h"
#include "fuzz_check.h"

using namespace qarvex;
using qarvex::fuzz::Equal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input = fuzz::Input(data, size);
    const ByteString der = ReadPemArmor(input);
    FUZZ_CHECK(der.size() <= (size + 3) / 4 * 3);

    // Nothing behind a zero byte is read.
    const auto zero = std::find(input.begin(), input.end(), std::uint8_t{0});
    if (zero != input.end()) {
        const auto before = static_cast<std::size_t>(zero - input.begin());
        FUZZ_CHECK(Equal(ReadPemArmor(input.first(before)), der));
    } else {
        ByteString extended = ToBytes(input);
        Append(extended, std::string_view("\0-----BEGIN X-----\nMAA=\n-----END X-----\n", 39));
        FUZZ_CHECK(Equal(ReadPemArmor(extended), der));
    }

    // Whatever was read comes back from the armor that key export writes, and from bare Base64
    // when it is a SEQUENCE.
    if (!der.empty()) {
        FUZZ_CHECK(Equal(ReadPemArmor(fuzz::Armor(der, "PUBLIC KEY")), der));
        if (der[0] == 0x30) {
            const ByteString bare = WrapLines(Base64Encode(der), 64, AsBytes("\n"));
            FUZZ_CHECK(Equal(ReadPemArmor(bare), der));
        }
    }

    // Lines of any width join back into the text.
    const std::int32_t width = size == 0 ? 1 : 1 + data[0] % 80;
    const ByteString wrapped = WrapLines(input, width, AsBytes("\r\n"));
    ByteString joined;
    const auto lineWidth = static_cast<std::size_t>(width);
    for (std::size_t at = 0; at < wrapped.size();) {
        const std::size_t line = std::min(lineWidth, wrapped.size() - at);
        Append(joined, ByteView(wrapped).subspan(at, line));
        at += line;
        if (at < wrapped.size()) {
            FUZZ_CHECK(wrapped.size() - at > 2 && wrapped[at] == '\r' && wrapped[at + 1] == '\n');
            at += 2;
        }
    }
    FUZZ_CHECK(Equal(joined, input));
    return 0;
}
