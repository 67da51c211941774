#include "options.h"

#include "failure.h"

namespace qarvex::cli {
namespace {

const OptionSpec* FindLong(std::span<const OptionSpec> specs, std::string_view name) {
    for (const auto& spec : specs) {
        if (spec.longName == name) {
            return &spec;
        }
    }
    return nullptr;
}

const OptionSpec* FindShort(std::span<const OptionSpec> specs, char name) {
    for (const auto& spec : specs) {
        if (spec.shortName != '\0' && spec.shortName == name) {
            return &spec;
        }
    }
    return nullptr;
}

std::string Named(const OptionSpec& spec) {
    return "--" + std::string(spec.longName);
}

}  // namespace

std::optional<std::string_view> ParsedArguments::Value(std::string_view longName) const {
    const auto found = values_.find(std::string(longName));
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

ParsedArguments ParseArguments(std::span<const OptionSpec> specs,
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
            const OptionSpec* spec = FindLong(specs, name);
            if (spec == nullptr) {
                Usage("unknown option --" + std::string(name));
            }
            if (spec->valueName.empty()) {
                if (equals != arg.npos) {
                    Usage(Named(*spec) + " takes no value");
                }
                parsed.values_[std::string(spec->longName)] = {};
            } else if (equals != arg.npos) {
                parsed.values_[std::string(spec->longName)] = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                parsed.values_[std::string(spec->longName)] = args[++i];
            } else {
                Usage(Named(*spec) + " needs a value (" + std::string(spec->valueName) + ")");
            }
            continue;
        }
        // A cluster of short options: flags first, then at most one that takes a value, either
        // from the rest of the cluster or from the next argument.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const OptionSpec* spec = FindShort(specs, arg[k]);
            if (spec == nullptr) {
                Usage("unknown option -" + std::string(1, arg[k]) +
                      (k > 1 ? " (in " + std::string(arg) + ")" : std::string()));
            }
            if (spec->valueName.empty()) {
                parsed.values_[std::string(spec->longName)] = {};
                continue;
            }
            if (k + 1 < arg.size()) {
                parsed.values_[std::string(spec->longName)] = arg.substr(k + 1);
            } else if (i + 1 < args.size()) {
                parsed.values_[std::string(spec->longName)] = args[++i];
            } else {
                Usage("-" + std::string(1, spec->shortName) + " needs a value (" +
                      std::string(spec->valueName) + ")");
            }
            break;
        }
    }
    return parsed;
}

std::string DescribeOptions(std::span<const OptionSpec> specs) {
    std::string out;
    for (const auto& spec : specs) {
        std::string left = "  ";
        left += spec.shortName != '\0' ? std::string("-") + spec.shortName + ", " : "    ";
        left += "--" + std::string(spec.longName);
        if (!spec.valueName.empty()) {
            left += ' ';
            left += spec.valueName;
        }
        if (left.size() < 24) {
            left.resize(24, ' ');
        } else {
            left += "\n" + std::string(24, ' ');
        }
        // Continuation lines of the help text line up under its first line.
        std::string help;
        for (const char c : spec.help) {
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
