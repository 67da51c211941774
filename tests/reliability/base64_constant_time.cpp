// Run under valgrind's memcheck: the characters handed to the Base64 character mapping are
// marked undefined, so memcheck reports any branch or memory address that depends on one.
// With --control the same check runs on a table lookup, which memcheck must catch.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A mapping that indexes memory with the character: what the real one must not do.
void TableMapping(qarvex::ByteView text, std::uint8_t* out) {
    static std::uint8_t table[256];
    std::memset(table, 0x80, sizeof table);
    for (std::size_t v = 0; v < kAlphabet.size(); ++v) {
        table[static_cast<std::uint8_t>(kAlphabet[v])] = static_cast<std::uint8_t>(v);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = table[text[i]];
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    // Every byte value, at every offset within a vector of sixteen and in the scalar tail.
    std::vector<std::uint8_t> text;
    for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < 256; ++c) {
            text.push_back(static_cast<std::uint8_t>(c + round * 7));
        }
    }
    text.resize(text.size() + 5, 'Q');
    std::vector<std::uint8_t> expected(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t at = kAlphabet.find(static_cast<char>(text[i]));
        expected[i] = at == std::string_view::npos ? 0x80 : static_cast<std::uint8_t>(at);
    }

    std::vector<std::uint8_t> out(text.size());
    VALGRIND_MAKE_MEM_UNDEFINED(text.data(), text.size());
    if (control) {
        TableMapping(text, out.data());
    } else {
        qarvex::MapBase64Chars(text, out.data());
    }
    VALGRIND_MAKE_MEM_DEFINED(text.data(), text.size());
    VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());

    const unsigned long errors = VALGRIND_COUNT_ERRORS;
    if (out != expected) {
        std::printf("the mapping gives wrong values\n");
        return 2;
    }
    if (RUNNING_ON_VALGRIND == 0) {
        std::printf(
            "values checked; run under valgrind to check the absence of secret-dependent "
            "branches and addresses\n");
        return 0;
    }
    std::printf("%s: %lu uses of secret characters in branches or addresses\n",
                control ? "table lookup" : "MapBase64Chars", errors);
    return errors == 0 ? 0 : 1;
}
