#include "genkey_failures.h"

#include "wording.h"

namespace qarvex::cli {
namespace {

// 10000 ms as "10 seconds", 200 ms as "0.2 seconds".
std::string Seconds(std::uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    return text + (ms == 1000 ? " second" : " seconds");
}

}  // namespace

std::string WriteFailureCause(const platform::WriteFailure& failure, std::string_view publicPath,
                              std::string_view privatePath) {
    using platform::WriteStep;
    const std::string path(failure.file == 0 ? publicPath : privatePath);
    const std::string why =
        failure.systemError != 0 ? ": " + platform::SystemErrorText(failure.systemError) : "";
    constexpr std::string_view kUnchanged = "; neither file was changed";
    switch (failure.step) {
        case WriteStep::None:
            return {};
        case WriteStep::Resolve:
            return path + " could no longer be written when the key was ready" + why +
                   std::string(kUnchanged);
        case WriteStep::SameFile:
            return std::string(publicPath) + " and " + std::string(privatePath) +
                   " had come to name the same file" + std::string(kUnchanged);
        case WriteStep::Stage:
            return "cannot write " + path + why + std::string(kUnchanged);
        case WriteStep::LockHeld:
            return "another program held the lock on " + std::string(publicPath) + " and " +
                   std::string(privatePath) + " for more than " + Seconds(failure.lockWaitMs) +
                   " (flock on their folder, or another genkey of the same files)" +
                   std::string(kUnchanged);
        case WriteStep::Recheck:
            return std::string(publicPath) + " or " + std::string(privatePath) +
                   " was replaced by something that is not a file while the key was made" +
                   std::string(kUnchanged);
        case WriteStep::Place:
            return "cannot put the new file in place at " + path + why +
                   (failure.file == 0 ? std::string(kUnchanged) : std::string());
        case WriteStep::Other:
            return "the system ran out of memory or another resource" + std::string(kUnchanged);
    }
    return {};
}

}  // namespace qarvex::cli
