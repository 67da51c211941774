// Where the texts of a command come from and how its results go out. Piped and file input is
// taken byte for byte; at a terminal a person types or pastes, so the input ends where a person
// would end it, after a short prompt on stderr.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/byte_string.h"

namespace qarvex::cli {

// How a person enters a value at a terminal.
enum class Entry {
    Line,    // one line, without its newline
    Base64,  // wrapped lines, ended by an empty line or Ctrl-D
    Key,     // a key text, ended by its END line or Ctrl-D
};

struct Source {
    enum class Kind { Argument, File, StandardInput };
    Kind kind;
    std::string_view value;  // the argument itself, or the file's path

    static Source Argument(std::string_view text) {
        return text == "-" ? Source{Kind::StandardInput, text} : Source{Kind::Argument, text};
    }
    static Source File(std::string_view path) {
        return path == "-" ? Source{Kind::StandardInput, path} : Source{Kind::File, path};
    }
    static Source StandardInput() { return {Kind::StandardInput, "-"}; }
    // How messages name where the value came from.
    std::string Name() const;
};

// A usage failure when more than one value is to come from standard input.
void ExpectOneStandardInput(std::initializer_list<Source> sources);

// The bytes of a source. what names the value in messages, e.g. "the ciphertext".
ByteString ReadSource(const Source& source, Entry entry, std::string_view what);

// A file's bytes; "-" is standard input.
ByteString ReadFileOrFail(std::string_view path, Entry entry, std::string_view what);

// The library takes zero-terminated texts, so a text holding a zero byte cannot be passed whole.
void ExpectNoZeroByte(ByteView text, std::string_view what);

// A C string whose storage is wiped when it goes: for key texts and plaintexts.
class SecretText {
  public:
    explicit SecretText(ByteView text) : bytes_(ToBytes(text)) { bytes_.push_back(0); }
    const char* c_str() const { return reinterpret_cast<const char*>(bytes_.data()); }

  private:
    ByteString bytes_;
};

// A result on standard output, with a newline after it unless bare.
void WriteResult(std::string_view text, bool bare);

}  // namespace qarvex::cli
