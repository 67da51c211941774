// Numbers and names as they read in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarvex::cli {

// 3000 as "3,000".
std::string Grouped(std::uint64_t value);

// "a 2048-bit" or "an 8192-bit": the article as the number is spoken.
std::string SizedPhrase(std::int64_t bits, std::string_view unit = "bit");

// The path as a shell word, quoted only when it needs to be, for commands the user can paste.
std::string ShellWord(std::string_view path);

// Text taken from a file, fit for a one-line message: bytes outside printable ASCII as \xNN,
// and at most maxChars characters of it ("..." marks the cut). A hostile file can then neither
// break the line nor send control sequences to the terminal.
std::string FromFile(std::string_view text, std::size_t maxChars = 64);

}  // namespace qarvex::cli
