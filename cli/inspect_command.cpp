// inspect: what a key file holds and, when it does not import, why.
#include <cstdio>
#include <string>

#include "commands.h"
#include "failure.h"
#include "key_diagnosis.h"
#include "text_io.h"

namespace qarvex::cli {

int Inspect(const ParsedArguments& args) {
    const auto& operands = args.operands();
    // Exactly one operand is accepted. With more than one, the usage error quotes the second.
    if (operands.size() != 1) {
        Usage(operands.empty() ? "missing arguments"
                               : "too many arguments: " + std::string(operands[1]));
    }
    const std::string_view path = operands[0];
    const ByteString text = ReadFileOrFail(path, Entry::Key, "the key");
    const KeyDiagnosis report = DiagnoseKey(text, path);
    std::printf("file:            %s\n",
                path == "-" ? "standard input" : std::string(path).c_str());
    // Each line is printed only when the diagnosis filled it in. The "key" line is left out for an
    // unknown kind or when report.named is set.
    if (!report.form.empty()) {
        std::printf("form:            %s\n", report.form.c_str());
    }
    if (report.kind != KeyKind::Unknown && !report.named) {
        std::printf("key:             %s\n",
                    report.kind == KeyKind::Public ? "public" : "private (RSA key pair)");
    }
    // A modulus size or exponent of zero is left out.
    if (report.modulusBits != 0) {
        std::printf("modulus:         %zu bits\n", report.modulusBits);
    }
    if (report.publicExponent != 0) {
        std::printf("public exponent: %u\n", report.publicExponent);
    }
    if (!report.note.empty()) {
        std::printf("note:            %s\n", report.note.c_str());
    }
    // Only a report with no problem returns kOk; any problem is printed and returns kFailed.
    if (report.problem.empty()) {
        std::printf("imports:         yes\n");
        return kOk;
    }
    std::printf("imports:         no: %s\n", report.problem.c_str());
    return kFailed;
}

}  // namespace qarvex::cli
