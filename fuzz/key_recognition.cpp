// The command line's diagnosis of a key file (DiagnoseKey: PEM labels, DER structures, OpenSSH,
// SSH2 and PuTTY files, XML and JSON Web Keys, binary DER) on any bytes, as `qarvex inspect` and
// every command that reads a key run it on a file nobody vetted, and `qarvex convert`'s
// conversion of the same bytes (ConvertKeyText: the XML, JSON, OpenSSH and PuTTY readers, the
// numbers' check). Neither throws anything but convert's one-line refusal; their messages are
// one line of printable text; whatever the diagnosis calls an RSA key imports through the
// exported functions, as the command line then imports it, and converts; and whatever convert
// writes imports as the kind of key it says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "fuzz_check.h"
#include "key_conversion.h"
#include "key_diagnosis.h"
#include "qarvex.h"

using namespace qarvex;

namespace {

// The name the file is given in messages; all other text in them comes from the file.
constexpr std::string_view kName = "key.pem";
// Text taken from a file is cut to 64 characters in messages; the longest fixed wording with
// a few such pieces stays well below this.
constexpr std::size_t kLongestMessage = 1024;

void CheckOneLine(const std::string& message) {
    FUZZ_CHECK(message.size() <= kLongestMessage);
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte < 0x7F);
    }
}

// As the command line hands a key text to the library: up to its first zero byte.
KeyHandle Import(ByteView text, bool privateKey) {
    std::string terminated(AsText(text));
    return privateKey ? rsa_SetPiKey(terminated.c_str()) : rsa_SetPuKey(terminated.c_str());
}

void CheckImports(ByteView text, bool privateKey) {
    const KeyHandle handle = Import(text, privateKey);
    FUZZ_CHECK(handle != 0);
    FUZZ_CHECK(rsa_Free(handle) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cli::KeyDiagnosis report;
    ByteString publicHalf;
    try {
        report = cli::DiagnoseKey(fuzz::Input(data, size), kName);
        if (report.kind == cli::KeyKind::Private && report.parses) {
            publicHalf = cli::PublicHalfOf(report.keyText);
        }
    } catch (...) {
        fuzz::OracleFailed("the diagnosis threw", __FILE__, __LINE__);
    }
    CheckOneLine(report.form);
    CheckOneLine(report.problem);
    CheckOneLine(report.note);

    if (report.problem.empty()) {
        // Called an RSA key that imports: the library takes it as that kind of key.
        FUZZ_CHECK(report.kind != cli::KeyKind::Unknown);
        FUZZ_CHECK(report.parses);
        FUZZ_CHECK(report.modulusBits != 0);
        CheckImports(report.keyText, report.kind == cli::KeyKind::Private);
        if (report.kind == cli::KeyKind::Private) {
            CheckImports(publicHalf, false);
        }
    } else {
        FUZZ_CHECK(!report.named || report.problem.find(kName) != std::string::npos);
    }
    // convert on the same bytes.
    bool converted = false;
    try {
        const cli::ConvertedKey key = cli::ConvertKeyText(fuzz::Input(data, size), kName);
        converted = true;
        CheckOneLine(key.warning);
        FUZZ_CHECK(key.kind != cli::KeyKind::Unknown);
        CheckImports(key.pem, key.kind == cli::KeyKind::Private);
    } catch (const cli::Failure& refusal) {
        CheckOneLine(refusal.message);
        FUZZ_CHECK(refusal.message.find(kName) != std::string::npos);
    } catch (...) {
        fuzz::OracleFailed("the conversion threw", __FILE__, __LINE__);
    }
    FUZZ_CHECK(converted || !report.problem.empty());
    if (report.publicHalfImports) {
        FUZZ_CHECK(report.kind == cli::KeyKind::Private && !report.problem.empty());
        CheckImports(publicHalf, false);
    }
    return 0;
}
