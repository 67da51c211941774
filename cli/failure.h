// How a command ends early: one line on stderr and an exit status.
#pragma once

#include <string>
#include <utility>

namespace qarvex::cli {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Failure {
    int status;
    std::string message;
};

// The operation could not be done (exit 1).
[[noreturn]] inline void Fail(std::string message) {
    throw Failure{kFailed, std::move(message)};
}

// The command line itself is wrong (exit 2); the report points at the command's --help.
[[noreturn]] inline void Usage(std::string message) {
    throw Failure{kUsage, std::move(message)};
}

}  // namespace qarvex::cli
