// A walk over any bytes with the DER element reader: every content and every rest is read again,
// as the key parsers descend into constructed elements and move on to their siblings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "keyimport/der_reader.h"

using namespace qarvex;
using qarvex::fuzz::Equal;

namespace {

// One element by the reader's rules, written out plainly: tags 0x00 to 0x06 and 0x30; lengths
// in the short form (0x80 included), 0x81 and 0x82.
struct Expected {
    bool ok = false;
    std::size_t header = 0;
    std::size_t length = 0;
};

Expected Reference(ByteView input) {
    Expected e;
    if (input.size() < 2 || !(input[0] <= 0x06 || input[0] == 0x30)) {
        return e;
    }
    const std::uint8_t first = input[1];
    if (first <= 0x80) {
        e.header = 2;
        e.length = first;
    } else if (first == 0x81 && input.size() >= 3) {
        e.header = 3;
        e.length = input[2];
    } else if (first == 0x82 && input.size() >= 4) {
        e.header = 4;
        e.length = std::size_t{input[2]} * 256 + input[3];
    } else {
        return e;
    }
    e.ok = e.header + e.length <= input.size();
    return e;
}

void CheckElement(ByteView input, ByteView content, ByteView rest) {
    const Expected e = Reference(input);
    if (!e.ok) {
        FUZZ_CHECK(content.empty() && rest.empty());
        return;
    }
    FUZZ_CHECK(content.size() == e.length);
    FUZZ_CHECK(content.empty() || content.data() == input.data() + e.header);
    FUZZ_CHECK(rest.size() == input.size() - e.header - e.length);
    FUZZ_CHECK(rest.empty() || rest.data() == input.data() + e.header + e.length);
}

void CheckInteger(ByteView content) {
    const ByteString stripped = StripLeadingZero(content);
    const ByteView strippedView = StripLeadingZeroView(content);
    FUZZ_CHECK(Equal(stripped, strippedView));
    FUZZ_CHECK(stripped.size() + (!content.empty() && content[0] == 0 ? 1 : 0) == content.size());

    std::uint64_t low = 0;
    for (const std::uint8_t byte : content) {
        low = ((low << 8) | byte) & 0xFFFFFFFFu;
    }
    FUZZ_CHECK(DerIntegerToUint32(content) == low);
    FUZZ_CHECK(DerIntegerFitsUint32(content) == (fuzz::Significant(content).size() <= 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<ByteView> pending{fuzz::Input(data, size)};
    // Each read shortens what is left to read, so the walk ends; the budget keeps it quick.
    for (int budget = 20000; !pending.empty() && budget > 0; --budget) {
        const ByteView input = pending.back();
        pending.pop_back();

        DerReader reader(input);
        const ByteView content = reader.Next();
        const ByteView rest = reader.Rest();
        CheckElement(input, content, rest);

        ByteString restCopy = {0xEE};
        const ByteString contentCopy = ReadDerElement(input, restCopy);
        FUZZ_CHECK(Equal(contentCopy, content));
        FUZZ_CHECK(Equal(restCopy, rest));
        FUZZ_CHECK(reader.AtEnd() == rest.empty());

        CheckInteger(content);
        if (!rest.empty()) {
            pending.push_back(rest);
        }
        if (!content.empty()) {
            pending.push_back(content);
        }
    }
    return 0;
}
