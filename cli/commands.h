// The commands: their names, help texts and options, and the functions that run them.
#pragma once

#include <span>
#include <string_view>

#include "options.h"

namespace qarvex::cli {

struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view help;
    std::span<const OptionInfo> options;
    int (*run)(const ParsedArguments& args);
};

int GenKey(const ParsedArguments& args);
int Encrypt(const ParsedArguments& args);
int Decrypt(const ParsedArguments& args);
int Sign(const ParsedArguments& args);
int Verify(const ParsedArguments& args);
int Inspect(const ParsedArguments& args);
int Convert(const ParsedArguments& args);

std::span<const Command> Commands();

// Text shared by the help of the commands that take TEXT, BASE64 or SIGNATURE.
extern const std::string_view kInputHelp;

}  // namespace qarvex::cli
