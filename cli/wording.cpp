/*
 * Formats numbers, paths and file text for messages: digit grouping, the article before a sized
 * number, shell quoting and a printable, length-capped view of file bytes.
 */
#include "wording.h"

namespace qarvex::cli {

std::string Grouped(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit with a multiple of three digits after it: 1234567 has 7
        // digits, so commas go before i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

std::string SizedPhrase(std::int64_t bits, std::string_view unit) {
    const std::string number = std::to_string(bits);
    // The number is read aloud by its leading group of three digits: "eight ...", "eleven
    // thousand ...", "eighteen ..." start with a vowel sound; "eighty" and "eight hundred" too.
    const std::string_view digits = bits < 0 ? std::string_view(number).substr(1) : number;
    // The leading group is the digit count modulo 3, or 3 when that is zero: 2048 gives "2", 11000
    // gives "11", 8192 gives "8".
    std::size_t lead = digits.size() % 3;
    if (lead == 0) {
        lead = 3;
    }
    const std::string_view group = digits.substr(0, lead);
    // Negative numbers always get "a".
    const bool vowel = bits >= 0 && (digits.starts_with('8') || group == "11" || group == "18");
    return std::string(vowel ? "an " : "a ") + number + "-" + std::string(unit);
}

std::string ShellWord(std::string_view path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-/+:@%,=") == std::string_view::npos;
    // An empty path or any character outside this set gets quoted.
    if (plain) {
        return std::string(path);
    }
    std::string quoted = "'";
    for (const char c : path) {
        // Inside single quotes a quote is written as close, escaped quote, reopen: it's becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string FromFile(std::string_view text, std::size_t maxChars) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut is checked before each byte, so at most maxChars bytes are shown, an escaped
        // byte counting as one.
        if (i == maxChars) {
            return shown + "...";
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        // Backslash is escaped too, so a file holding the text \x41 shows as \x5Cx41 and cannot
        // pass for an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            constexpr char kDigits[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 0x0F];
        }
    }
    return shown;
}

}  // namespace qarvex::cli
