/*
 * Gets the bytes behind each command value and writes results out. ReadSource hands an argument
 * straight back as bytes, sends a file to ReadFileOrFail and standard input to ReadStandardInput.
 * ReadStandardInput reads a pipe whole but hands a terminal to ReadTerminal, which reads line by
 * line through ReadLine and stops where the Entry kind says a person would stop. Read errors end
 * in Fail with the system's message, and the 4096-byte read buffers are wiped after use.
 */
#include "text_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace qarvex::cli {
namespace {

bool IsBlankLine(const ByteString& line) {
    return std::all_of(line.begin(), line.end(), [](std::uint8_t c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
}

// One line from standard input with its newline; false at the end of input with nothing read.
bool ReadLine(ByteString& line) {
    line.clear();
    // Reading one byte at a time lets the loop stop right after the newline, so later lines stay
    // in stdin for the next call.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        line.push_back(static_cast<std::uint8_t>(c));
        if (c == '\n') {
            return true;
        }
    }
    if (std::ferror(stdin)) {
        Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    // A last line without a newline still counts; false comes only when input ends before any byte
    // was read.
    return !line.empty();
}

std::string Prompt(Entry entry, std::string_view what) {
    const std::string value(what);
    switch (entry) {
        case Entry::Line:
            return "type " + value + " and press Enter";
        case Entry::Base64:
            return "paste " + value + " (Base64), then an empty line or Ctrl-D";
        case Entry::Key:
            return "paste " + value + ", then Ctrl-D";
    }
    return value;
}

// What a person enters at a terminal. Ctrl-D before anything was entered means no input: an
// error, not the empty text.
ByteString ReadTerminal(Entry entry, std::string_view what) {
    std::fprintf(stderr, "qarvex: %s\n", Prompt(entry, what).c_str());
    std::fflush(stderr);
    ByteString content;
    ByteString line;
    bool any = false;
    while (ReadLine(line)) {
        any = true;
        if (entry == Entry::Line) {
            // ReadLine returns true only after storing at least one byte, so back() has a byte to
            // look at; a line ended by Ctrl-D may have no newline to drop.
            if (line.back() == '\n') {
                line.pop_back();
            }
            return line;
        }
        // The blank line ends Base64 entry and is not kept in the content.
        if (entry == Entry::Base64 && IsBlankLine(line)) {
            break;
        }
        Append(content, line);
        // The END line is appended before this check, so it stays part of the key text, and entry
        // ends there without waiting for Ctrl-D.
        if (entry == Entry::Key && AsText(line).starts_with("-----END ")) {
            break;
        }
    }
    // Pressing Enter first in Base64 entry sets any but leaves content empty, so it fails too;
    // with what "the ciphertext" the message reads "no ciphertext was entered".
    if (!any || (entry == Entry::Base64 && content.empty())) {
        Fail("no " + std::string(what.starts_with("the ") ? what.substr(4) : what) +
             " was entered");
    }
    return content;
}

ByteString ReadStandardInput(Entry entry, std::string_view what) {
    // At a terminal the Entry rules decide where input ends; anywhere else the whole stream is
    // taken byte for byte.
    if (isatty(STDIN_FILENO) != 0) {
        return ReadTerminal(entry, what);
    }
    ByteString content;
    std::uint8_t buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        content.insert(content.end(), buffer, buffer + got);
    }
    SecureWipe(buffer, sizeof buffer);
    if (std::ferror(stdin)) {
        Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return content;
}

}  // namespace

std::string Source::Name() const {
    switch (kind) {
        case Kind::Argument:
            return "the argument";
        case Kind::File:
            return std::string(value);
        case Kind::StandardInput:
            return "standard input";
    }
    return {};
}

void ExpectOneStandardInput(std::initializer_list<Source> sources) {
    const auto count = std::count_if(sources.begin(), sources.end(), [](const Source& source) {
        return source.kind == Source::Kind::StandardInput;
    });
    // A pipe is read to its end, so a second value from standard input would find nothing left.
    if (count > 1) {
        Usage("only one value can come from standard input (\"-\" or a value left out)");
    }
}

ByteString ReadFileOrFail(std::string_view path, Entry entry, std::string_view what) {
    if (path == "-") {
        return ReadStandardInput(entry, what);
    }
    std::FILE* file = std::fopen(std::string(path).c_str(), "rb");
    if (file == nullptr) {
        Fail("cannot read " + std::string(path) + ": " + std::strerror(errno));
    }
    ByteString content;
    std::uint8_t buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.insert(content.end(), buffer, buffer + got);
    }
    const bool failed = std::ferror(file) != 0;
    // errno is saved before fclose, which may overwrite it.
    const int error = errno;
    std::fclose(file);
    SecureWipe(buffer, sizeof buffer);
    if (failed) {
        Fail("cannot read " + std::string(path) + ": " + std::strerror(error));
    }
    return content;
}

ByteString ReadSource(const Source& source, Entry entry, std::string_view what) {
    switch (source.kind) {
        case Source::Kind::Argument:
            return ToBytes(source.value);
        case Source::Kind::File:
            return ReadFileOrFail(source.value, entry, what);
        case Source::Kind::StandardInput:
            return ReadStandardInput(entry, what);
    }
    return {};
}

void ExpectNoZeroByte(ByteView text, std::string_view what) {
    const auto zero = std::find(text.begin(), text.end(), std::uint8_t{0});
    if (zero != text.end()) {
        // For the text "ab", a zero byte, then "c", the offset reported is 2.
        Fail(std::string(what) + " holds a zero byte at offset " +
             std::to_string(zero - text.begin()) + "; texts end at their first zero byte");
    }
}

void WriteResult(std::string_view text, bool bare) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!bare) {
        std::fputc('\n', stdout);
    }
}

}  // namespace qarvex::cli
