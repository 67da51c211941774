// genkey: the size checked and explained before a long generation, a turning wheel while it
// runs, and the cause named when the platform will not hand the new key out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "common/byte_string.h"
#include "failure.h"
#include "genkey_failures.h"
#include "genkey_paths.h"
#include "keygen/keygen.h"
#include "platform/platform.h"
#include "wording.h"

namespace qarvex::cli {
namespace {

// The sizes the library generates on every platform: OpenSSL and the CryptoAPI's RSA provider
// make keys from 512 to 16384 bits in whole bytes.
constexpr std::int64_t kSmallestBits = 512;
constexpr std::int64_t kLargestBits = 16384;
constexpr std::int64_t kBitsStep = 8;
constexpr std::int64_t kDefaultBits = 2048;
// Below these a key is weak (NIST retired 1024-bit RSA in 2013), or broken outright.
constexpr std::int64_t kWeakBelow = 2048;
constexpr std::int64_t kRefusedBelow = 1024;

std::optional<std::int64_t> ParseWholeNumber(std::string_view text) {
    const std::size_t start = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
    if (text.size() == start || text.size() > 12) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return text.starts_with('-') ? -value : value;
}

std::int64_t CheckedBits(const ParsedArguments& args) {
    const auto given = args.Value("bits");
    if (!given) {
        return kDefaultBits;
    }
    const auto bits = ParseWholeNumber(*given);
    if (!bits) {
        Usage("--bits: \"" + std::string(*given) + "\" is not a whole number");
    }
    if (*bits == 0) {
        return kDefaultBits;
    }
    if (*bits < kSmallestBits || *bits > kLargestBits || *bits % kBitsStep != 0) {
        Usage("--bits " + std::string(*given) + ": a key size is " + std::to_string(kSmallestBits) +
              " to " + std::to_string(kLargestBits) +
              " bits, a multiple of 8, such as 2048, 3072 or 4096");
    }
    if (*bits < kRefusedBelow && !args.Has("allow-weak")) {
        Usage(SizedPhrase(*bits) + " key can be broken with today's means; add --allow-weak " +
              "to make one anyway (for tests only)");
    }
    return *bits;
}

// rsa_GetKey answers only 1 or 0. After a size that passed the checks and files that can be
// written, the refusal worth naming is a platform that generates a key but will not export its
// private half: Wine's CryptoAPI refuses that for keys made archivable, as the library makes
// them. A small key made the same way shows it.
bool PlatformRefusesPrivateExport() {
    namespace p = platform;
    p::ProviderHandle provider = 0;
    if (!p::AcquireContext(provider, "", "", p::PROV_RSA_AES, 0) &&
        !p::AcquireContext(provider, "", "", p::PROV_RSA_AES, p::CRYPT_NEWKEYSET)) {
        return false;
    }
    bool refused = false;
    p::KeyRef key = 0;
    if (p::GenKey(provider, p::AT_KEYEXCHANGE,
                  static_cast<std::uint32_t>(kSmallestBits) << 16 | p::CRYPT_ARCHIVABLE, key)) {
        std::uint32_t size = 0;
        bool exported = p::ExportKey(key, p::PRIVATEKEYBLOB, 0, {}, size) && size != 0;
        if (exported) {
            ByteString blob(size, 0);
            exported = p::ExportKey(key, p::PRIVATEKEYBLOB, 0, blob, size);
        }
        refused = !exported;
        p::DestroyKey(key);
    }
    p::ReleaseContext(provider, 0);
    return refused;
}

// On a terminal a turning wheel shows that a long generation is working.
class ProgressWheel {
  public:
    explicit ProgressWheel(std::int64_t bits) {
        if (isatty(STDERR_FILENO) == 0) {
            return;
        }
        thread_ = std::thread([this, size = SizedPhrase(bits)] {
            const char wheel[] = {'|', '/', '-', '\\'};
            const auto started = std::chrono::steady_clock::now();
            for (unsigned turn = 0; !done_.load(); ++turn) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                std::fprintf(stderr, "\rgenerating %s key pair %c %llds", size.c_str(),
                             wheel[turn % 4], static_cast<long long>(seconds));
                std::fflush(stderr);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            std::fputs("\r\033[K", stderr);
        });
    }
    ProgressWheel(const ProgressWheel&) = delete;
    ProgressWheel& operator=(const ProgressWheel&) = delete;
    ~ProgressWheel() { Stop(); }

    void Stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

int GenKey(const ParsedArguments& args) {
    const auto& operands = args.operands();
    if (operands.size() < 2) {
        Usage("missing arguments");
    }
    if (operands.size() > 2) {
        Usage("too many arguments: " + std::string(operands[2]));
    }
    if (operands[0] == operands[1]) {
        Usage("the public and the private key need two different files");
    }
    if (operands[0] == "-" || operands[1] == "-") {
        Usage("genkey writes files; \"-\" is not one");
    }
    const std::int64_t bits = CheckedBits(args);
    CheckKeyPairPaths(operands[0], operands[1]);
    if (bits < kWeakBelow) {
        std::fprintf(stderr, "qarvex genkey: warning: %s key is weak; use %lld bits or more\n",
                     SizedPhrase(bits).c_str(), static_cast<long long>(kWeakBelow));
    }

    const std::string publicPath(operands[0]);
    const std::string privatePath(operands[1]);
    ProgressWheel wheel(bits);
    // The work behind rsa_GetKey, run in this program rather than through the shared library,
    // so that the platform's record of a failed write, which each thread keeps for itself in
    // the copy of the library code that made the call, is the one read here.
    const std::int32_t result =
        GenerateKeyPair(static_cast<std::int32_t>(bits), publicPath.c_str(), privatePath.c_str());
    wheel.Stop();
    if (result != 1) {
        const std::string what = "cannot generate " + SizedPhrase(bits) + " key pair";
        const std::string cause =
            WriteFailureCause(platform::LastWriteFailure(), publicPath, privatePath);
        if (!cause.empty()) {
            // A path that changed since the check is named as the check names it.
            const auto step = platform::LastWriteFailure().step;
            if (step == platform::WriteStep::Resolve || step == platform::WriteStep::SameFile) {
                CheckKeyPairPaths(publicPath, privatePath);
            }
            Fail(what + ": " + cause);
        }
        if (PlatformRefusesPrivateExport()) {
            Fail(what + ": the platform makes the key but refuses to export its private half " +
                 "(Wine's CryptoAPI does so); no file was written");
        }
        Fail(what + ": the platform refused to generate it; no file was written");
    }
    std::printf("wrote %s (public key) and %s (private key, readable by its owner only)\n",
                publicPath.c_str(), privatePath.c_str());
    return kOk;
}

}  // namespace qarvex::cli
