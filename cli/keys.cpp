#include "keys.h"

#include <string>

#include "failure.h"
#include "key_diagnosis.h"
#include "text_io.h"

namespace qarvex::cli {
namespace {

std::string Named(std::string_view path) {
    return path == "-" ? std::string("standard input") : std::string(path);
}

[[noreturn]] void Refuse(std::string_view path, const KeyDiagnosis& report,
                         std::string_view wanted) {
    if (report.named) {
        Fail(report.problem);
    }
    Fail(Named(path) + " does not hold a usable " + std::string(wanted) + ": " +
         (report.problem.empty() ? std::string("the library does not import it") : report.problem));
}

}  // namespace

Key LoadPublicKey(std::string_view path) {
    const ByteString text = ReadFileOrFail(path, Entry::Key, "the key");
    const KeyDiagnosis report = DiagnoseKey(text, path);
    if (report.kind == KeyKind::Private && (report.problem.empty() || report.publicHalfImports)) {
        // A private key text holds its public half: use that.
        const ByteString publicPem = PublicHalfOf(report.keyText);
        const KeyHandle handle = rsa_SetPuKey(SecretText(publicPem).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    if (report.kind == KeyKind::Public && report.problem.empty()) {
        const KeyHandle handle = rsa_SetPuKey(SecretText(report.keyText).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    Refuse(path, report, "public key");
}

Key LoadPrivateKey(std::string_view path) {
    const ByteString text = ReadFileOrFail(path, Entry::Key, "the key");
    const KeyDiagnosis report = DiagnoseKey(text, path);
    if (report.kind == KeyKind::Public && report.problem.empty()) {
        Fail(Named(path) + " holds a public key; this command needs the private key");
    }
    if (report.problem.empty()) {
        const KeyHandle handle = rsa_SetPiKey(SecretText(report.keyText).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    Refuse(path, report, "private key");
}

}  // namespace qarvex::cli
