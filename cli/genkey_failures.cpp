/*
 * Turns the platform's record of a failed key-pair write into the end of one message line.
 * WriteFailureCause chooses its wording by the step that failed and names the public or the
 * private path by the record's file index. It adds the system's error text when there is one and
 * says when neither file was changed. Seconds formats the lock wait for the lock-held case.
 */
#include "genkey_failures.h"

#include "wording.h"

namespace qarvex::cli {
namespace {

// Who holds the lock: on Linux an flock on the folder, which a script may take too; on Windows a
// named mutex that only the library's writers take.
#ifdef _WIN32
constexpr std::string_view kLockHolders = " (another writer of the same files through qarvex)";
#else
constexpr std::string_view kLockHolders =
    " (flock on their folder, or another genkey of the same files)";
#endif

// 10000 ms as "10 seconds", 200 ms as "0.2 seconds".
std::string Seconds(std::uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 and dropping the leading digit pads the fraction to three digits. For 200
        // ms, "1200" becomes "200", is trimmed to "2", and gives "0.2". For 1050 ms, "050" is
        // trimmed to "05" and gives "1.05". The loop always stops because the remainder is not
        // zero.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    // Only exactly 1000 ms is singular; 0 gives "0 seconds".
    return text + (ms == 1000 ? " second" : " seconds");
}

}  // namespace

std::string WriteFailureCause(const platform::WriteFailure& failure, std::string_view publicPath,
                              std::string_view privatePath) {
    using platform::WriteStep;
    // File 0 is the public path; any other index names the private one.
    const std::string path(failure.file == 0 ? publicPath : privatePath);
    // An error code of zero adds no system text to the message.
    const std::string why =
        failure.systemError != 0 ? ": " + platform::SystemErrorText(failure.systemError) : "";
    constexpr std::string_view kUnchanged = "; neither file was changed";
    switch (failure.step) {
        case WriteStep::None:
            // No write step failed, so the empty cause tells the caller that generation itself
            // failed.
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
                   std::string(kLockHolders) + std::string(kUnchanged);
        case WriteStep::Recheck:
            return "another program changed " + std::string(publicPath) + " or " +
                   std::string(privatePath) + ", or held one of them open, while the key was " +
                   "made" + std::string(kUnchanged);
        case WriteStep::Place:
            // A failure placing file 0 is said to leave both files unchanged; a failure placing
            // the other file makes no such claim.
            return "cannot put the new file in place at " + path + why +
                   (failure.file == 0 ? std::string(kUnchanged) : std::string());
        case WriteStep::Other:
            return "the system ran out of memory or another resource" + std::string(kUnchanged);
    }
    // Reached only for a step value that the switch does not list.
    return {};
}

}  // namespace qarvex::cli
