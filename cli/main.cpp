// qarvex: RSA keys, encryption and signatures from a terminal or a script, over the library's
// eight functions. Exit status: 0 success, 1 a failed operation (verify: an invalid signature),
// 2 wrong usage (verify: anything that kept the signature from being checked).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "qarvex.h"

namespace qarvex::cli {
namespace {

void PrintProgramHelp(std::FILE* out) {
    std::fprintf(out, "usage: qarvex COMMAND [OPTIONS] [ARGUMENTS]\n\n");
    for (const auto& command : Commands()) {
        std::fprintf(out, "  qarvex %s\n", std::string(command.synopsis).c_str());
    }
    std::fprintf(out,
                 "\n%s\n'qarvex COMMAND --help' describes a command and its options. Options\n"
                 "go before or after the arguments, in short or long form (-b 3072, -b3072,\n"
                 "--bits 3072, --bits=3072). 'qarvex --version' prints the version.\n"
                 "Exit status: 0 success, 1 failed operation (or an invalid signature),\n"
                 "2 wrong usage (for verify: anything that kept the signature from being\n"
                 "checked).\n",
                 std::string(kInputHelp).c_str());
}

void PrintCommandHelp(const Command& command) {
    std::printf("usage: qarvex %s\n\n%s\noptions:\n%s", std::string(command.synopsis).c_str(),
                std::string(command.help).c_str(), DescribeOptions(command.options).c_str());
    if (command.name != "genkey" && command.name != "inspect" && command.name != "convert") {
        std::printf("\n%s", std::string(kInputHelp).c_str());
    }
}

const Command* FindCommand(std::string_view name) {
    for (const auto& command : Commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

int RunCommand(const Command& command, const std::vector<std::string_view>& args) {
    const std::string name(command.name);
    try {
        const ParsedArguments parsed = ParseArguments(command.options, args);
        if (parsed.Has("help")) {
            PrintCommandHelp(command);
            return kOk;
        }
        return command.run(parsed);
    } catch (const Failure& failure) {
        // One line: the error, and for wrong usage where to read the right one.
        std::fprintf(stderr, "qarvex %s: %s%s\n", name.c_str(), failure.message.c_str(),
                     failure.wrongUsage ? (" (see 'qarvex " + name + " --help')").c_str() : "");
        return failure.status;
    }
}

int Main(int argc, char** argv) {
    const std::vector<std::string_view> all(argv + 1, argv + argc);
    if (all.empty()) {
        PrintProgramHelp(stderr);
        return kUsage;
    }
    const std::string_view first = all[0];
    if (first == "--help" || first == "-h" || first == "help") {
        const Command* command = all.size() > 1 ? FindCommand(all[1]) : nullptr;
        if (command != nullptr) {
            PrintCommandHelp(*command);
        } else {
            PrintProgramHelp(stdout);
        }
        return kOk;
    }
    if (first == "--version" || first == "-V") {
        std::printf("qarvex %s\n", QARVEX_VERSION_STRING);
        return kOk;
    }
    if (const Command* command = FindCommand(first)) {
        return RunCommand(*command, std::vector<std::string_view>(all.begin() + 1, all.end()));
    }
    if (first.starts_with("-")) {
        std::fprintf(stderr, "qarvex: unknown option %s; see 'qarvex --help'\n",
                     std::string(first).c_str());
    } else {
        std::fprintf(stderr, "qarvex: unknown command \"%s\"; see 'qarvex --help'\n",
                     std::string(first).c_str());
    }
    return kUsage;
}

}  // namespace
}  // namespace qarvex::cli

int main(int argc, char** argv) {
    try {
        const int status = qarvex::cli::Main(argc, argv);
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "qarvex: cannot write standard output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const std::bad_alloc&) {
        std::fputs("qarvex: out of memory\n", stderr);
        return qarvex::cli::kFailed;
    } catch (...) {
        // Every failure the commands foresee is a Failure with its own message; anything else
        // is a fault of this program, and a library's exception text would only mislead.
        std::fputs("qarvex: internal error; please report it with the command that caused it\n",
                   stderr);
        return qarvex::cli::kFailed;
    }
}
