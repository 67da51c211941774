// convert: a key file in any unencrypted form that inspect recognises as RSA, written as the PEM
// that the library takes. The private file is created readable by its owner only, through the
// same whole-file write as genkey's; an existing file is never replaced.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "failure.h"
#include "key_conversion.h"
#include "platform/platform.h"
#include "text_io.h"

namespace qarvex::cli {
namespace {

// True when anything is at the path, a dangling link included.
bool Exists(std::string_view path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(path), error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

int Convert(const ParsedArguments& args) {
    const auto& operands = args.operands();
    if (operands.size() < 2) {
        Usage("missing arguments");
    }
    if (operands.size() > 2) {
        Usage("too many arguments: " + std::string(operands[2]));
    }
    const std::string_view in = operands[0];
    const std::string_view out = operands[1];
    if (in == out && in != "-") {
        Usage("IN and OUT are one file; convert writes the key to a new file");
    }
    // Checked before the key is read, so that a refusal costs nothing; checked again below
    // for the file that may have appeared since.
    if (out != "-" && Exists(out)) {
        Fail(std::string(out) + " already exists; convert does not replace a file");
    }
    const ByteString text = ReadFileOrFail(in, Entry::Key, "the key");
    const ConvertedKey key = ConvertKeyText(text, in);
    if (!key.warning.empty()) {
        std::fprintf(stderr, "qarvex convert: warning: %s\n", key.warning.c_str());
    }
    const bool isPrivate = key.kind == KeyKind::Private;
    if (out == "-") {
        if (isPrivate) {
            // Standard output can be a terminal, a log or a shared pipe: a private key goes to
            // a file that only its owner reads.
            Usage("a private key is written to a file only, never to standard output");
        }
        std::fwrite(key.pem.data(), 1, key.pem.size(), stdout);
        return kOk;
    }
    if (Exists(out)) {
        Fail(std::string(out) + " already exists; convert does not replace a file");
    }
    const std::string path(out);
    if (!platform::WriteWholeFile(
            path.c_str(), key.pem,
            isPrivate ? platform::FileAccess::OwnerOnly : platform::FileAccess::Shared)) {
        Fail("cannot write " + path + " (no such folder, no permission, or a full disk)");
    }
    std::printf("wrote %s (%s)\n", path.c_str(),
                isPrivate ? "private key, readable by its owner only" : "public key");
    return kOk;
}

}  // namespace qarvex::cli
