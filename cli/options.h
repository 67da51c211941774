// Command-line options as people expect them from other tools: short (-b 1024, -b1024, -nb 1024)
// and long (--bits 1024, --bits=1024) forms, options before or after the operands, "--" ending
// the options and "-" as an operand. The same rules for every command.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarvex::cli {

struct OptionInfo {
    char shortName;              // '\0' when the option has only the long form
    std::string_view longName;   // without the leading "--"
    std::string_view valueName;  // empty for a flag
    std::string_view help;
};

class ParsedArguments {
  public:
    bool Has(std::string_view longName) const { return values_.contains(std::string(longName)); }
    // The value of the last occurrence of a value option.
    std::optional<std::string_view> Value(std::string_view longName) const;
    const std::vector<std::string_view>& operands() const { return operands_; }

  private:
    friend ParsedArguments ParseArguments(std::span<const OptionInfo> options,
                                          std::span<const std::string_view> args);
    std::map<std::string, std::string_view> values_;
    std::vector<std::string_view> operands_;
};

// Throws a usage failure for an unknown option, a missing value, or a value given to a flag.
ParsedArguments ParseArguments(std::span<const OptionInfo> options,
                               std::span<const std::string_view> args);

// The options' lines for --help: "  -b, --bits N      the key size ...".
std::string DescribeOptions(std::span<const OptionInfo> options);

}  // namespace qarvex::cli
