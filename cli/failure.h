// How a command ends early: one line on stderr and an exit status.
#pragma once

#include <string>
#include <utility>

namespace qarvex::cli {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// verify: the signature could not be checked at all (a key, text or signature it cannot use).
constexpr int kNotChecked = 2;

struct Failure {
    int status;
    std::string message;
    bool wrongUsage = false;  // the report points at the command's --help
};

// The operation could not be done (exit 1).
[[noreturn]] inline void Fail(std::string message) {
    throw Failure{kFailed, std::move(message)};
}

// The command line itself is wrong (exit 2); the report points at the command's --help.
[[noreturn]] inline void Usage(std::string message) {
    throw Failure{kUsage, std::move(message), true};
}

}  // namespace qarvex::cli
