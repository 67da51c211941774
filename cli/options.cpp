#include "options.h"

#include <cstddef>

#include "failure.h"

namespace qarvex::cli {
namespace {

const OptionInfo* FindLong(std::span<const OptionInfo> options, std::string_view name) {
    for (const auto& option : options) {
        if (option.longName == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionInfo* FindShort(std::span<const OptionInfo> options, char name) {
    for (const auto& option : options) {
        if (option.shortName != '\0' && option.shortName == name) {
            return &option;
        }
    }
    return nullptr;
}

std::string Named(const OptionInfo& option) {
    return "--" + std::string(option.longName);
}

}  // namespace

std::optional<std::string_view> ParsedArguments::Value(std::string_view longName) const {
    const auto found = values_.find(std::string(longName));
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

ParsedArguments ParseArguments(std::span<const OptionInfo> options,
                               std::span<const std::string_view> args) {
    ParsedArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            parsed.operands_.insert(parsed.operands_.end(), args.begin() + i + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.operands_.push_back(arg);
            continue;
        }
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            const std::string_view name = arg.substr(2, equals == arg.npos ? arg.npos : equals - 2);
            const OptionInfo* option = FindLong(options, name);
            if (option == nullptr) {
                Usage("unknown option --" + std::string(name));
            }
            if (option->valueName.empty()) {
                if (equals != arg.npos) {
                    Usage(Named(*option) + " takes no value");
                }
                parsed.values_[std::string(option->longName)] = {};
            } else if (equals != arg.npos) {
                parsed.values_[std::string(option->longName)] = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                parsed.values_[std::string(option->longName)] = args[++i];
            } else {
                Usage(Named(*option) + " needs a value (" + std::string(option->valueName) + ")");
            }
            continue;
        }
        // A cluster of short options: flags first, then at most one that takes a value, either
        // from the rest of the cluster or from the next argument.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const OptionInfo* option = FindShort(options, arg[k]);
            if (option == nullptr) {
                Usage("unknown option -" + std::string(1, arg[k]) +
                      (k > 1 ? " (in " + std::string(arg) + ")" : std::string()));
            }
            if (option->valueName.empty()) {
                parsed.values_[std::string(option->longName)] = {};
                continue;
            }
            if (k + 1 < arg.size()) {
                parsed.values_[std::string(option->longName)] = arg.substr(k + 1);
            } else if (i + 1 < args.size()) {
                parsed.values_[std::string(option->longName)] = args[++i];
            } else {
                Usage("-" + std::string(1, option->shortName) + " needs a value (" +
                      std::string(option->valueName) + ")");
            }
            break;
        }
    }
    return parsed;
}

std::string DescribeOptions(std::span<const OptionInfo> options) {
    std::string out;
    for (const auto& option : options) {
        std::string left = "  ";
        left += option.shortName != '\0' ? std::string("-") + option.shortName + ", " : "    ";
        left += "--" + std::string(option.longName);
        if (!option.valueName.empty()) {
            left += ' ';
            left += option.valueName;
        }
        if (left.size() < 24) {
            left.resize(24, ' ');
        } else {
            left += "\n" + std::string(24, ' ');
        }
        // Continuation lines of the help text line up under its first line.
        std::string help;
        for (const char c : option.help) {
            help += c;
            if (c == '\n') {
                help += std::string(24, ' ');
            }
        }
        out += left + help + "\n";
    }
    return out;
}

}  // namespace qarvex::cli
