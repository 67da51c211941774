// qarvex: RSA keys, encryption and signatures from a terminal or a script, over the library's
// eight functions. Exit status: 0 success, 1 a failed operation, 2 wrong usage.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/byte_string.h"
#include "key_diagnosis.h"
#include "qarvex.h"

namespace qarvex::cli {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A failure that ends the command with one line on stderr.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void Fail(std::string message) {
    throw Failure{kFailed, std::move(message)};
}
[[noreturn]] void Usage(std::string message) {
    throw Failure{kUsage, std::move(message)};
}

struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view help;
    int (*run)(const std::vector<std::string_view>& args);
};

// ---- input ----------------------------------------------------------------------------------

ByteString ReadFileOrFail(std::string_view path) {
    std::FILE* file = std::fopen(std::string(path).c_str(), "rb");
    if (file == nullptr) {
        Fail("cannot read " + std::string(path) + ": " + std::strerror(errno));
    }
    ByteString content;
    std::uint8_t buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.insert(content.end(), buffer, buffer + got);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        Fail("cannot read " + std::string(path) + ": " + std::strerror(error));
    }
    SecureWipe(buffer, sizeof buffer);
    return content;
}

// Standard input as it is; from a terminal, one line without its newline.
ByteString ReadStandardInput() {
    ByteString content;
    const bool terminal = isatty(STDIN_FILENO) != 0;
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (terminal && c == '\n') {
            break;
        }
        content.push_back(static_cast<std::uint8_t>(c));
    }
    if (std::ferror(stdin)) {
        Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return content;
}

// The argument's bytes, or standard input for an absent argument or "-".
ByteString TextArgument(const std::vector<std::string_view>& args, std::size_t index) {
    if (index >= args.size() || args[index] == "-") {
        return ReadStandardInput();
    }
    return ToBytes(args[index]);
}

// Base64 with every blank and line break removed, so wrapped output of other tools is taken.
ByteString Base64Argument(const std::vector<std::string_view>& args, std::size_t index,
                          std::string_view what) {
    const ByteString raw = TextArgument(args, index);
    ByteString compact;
    for (const std::uint8_t c : raw) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact.push_back(c);
        }
    }
    if (compact.empty()) {
        Fail(std::string(what) + " is empty");
    }
    return compact;
}

// The library takes zero-terminated texts, so a text holding a zero byte cannot be passed whole.
std::string Terminated(ByteView text, std::string_view what) {
    const auto zero = std::find(text.begin(), text.end(), std::uint8_t{0});
    if (zero != text.end()) {
        Fail(std::string(what) + " holds a zero byte at offset " +
             std::to_string(zero - text.begin()) + "; texts end at their first zero byte");
    }
    return std::string(AsText(text));
}

// A C string whose storage is wiped when it goes: for key texts and plaintexts.
class SecretText {
  public:
    explicit SecretText(ByteView text) : bytes_(ToBytes(text)) { bytes_.push_back(0); }
    const char* c_str() const { return reinterpret_cast<const char*>(bytes_.data()); }

  private:
    ByteString bytes_;
};

// ---- keys -----------------------------------------------------------------------------------

class Key {
  public:
    Key(KeyHandle handle, std::size_t modulusBits) : handle_(handle), bits_(modulusBits) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { rsa_Free(handle_); }

    KeyHandle handle() const { return handle_; }
    std::size_t bits() const { return bits_; }

  private:
    KeyHandle handle_;
    std::size_t bits_;
};

std::string Reason(const KeyDiagnosis& report) {
    return report.problem.empty() ? std::string("the library does not import it") : report.problem;
}

Key LoadPublicKey(std::string_view path) {
    const ByteString text = ReadFileOrFail(path);
    KeyDiagnosis report = DiagnoseKey(text);
    if (report.kind == KeyKind::Private && report.problem.empty()) {
        // A private key text holds its public half: use that.
        const ByteString publicPem = PublicHalfOf(text);
        const KeyHandle handle = rsa_SetPuKey(SecretText(publicPem).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    if (report.kind == KeyKind::Public && report.problem.empty()) {
        const KeyHandle handle = rsa_SetPuKey(SecretText(text).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    Fail(std::string(path) + " does not hold a usable public key: " + Reason(report));
}

Key LoadPrivateKey(std::string_view path) {
    const ByteString text = ReadFileOrFail(path);
    const KeyDiagnosis report = DiagnoseKey(text);
    if (report.kind == KeyKind::Public) {
        Fail(std::string(path) + " holds a public key; this command needs the private key");
    }
    if (report.problem.empty()) {
        const KeyHandle handle = rsa_SetPiKey(SecretText(text).c_str());
        if (handle != 0) {
            return Key(handle, report.modulusBits);
        }
    }
    Fail(std::string(path) + " does not hold a usable private key: " + Reason(report));
}

void PrintLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void ExpectArguments(const std::vector<std::string_view>& args, std::size_t least,
                     std::size_t most) {
    if (args.size() < least) {
        Usage("missing arguments");
    }
    if (args.size() > most) {
        Usage("too many arguments: " + std::string(args[most]));
    }
}

// ---- commands -------------------------------------------------------------------------------

std::optional<std::int32_t> ParseBits(std::string_view text) {
    if (text.empty() || text.size() > 11) {
        return std::nullopt;
    }
    long long value = 0;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) {
        return std::nullopt;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Checks before a long generation that the file can be written at all.
void CheckWritable(std::string_view pathText) {
    namespace fs = std::filesystem;
    const fs::path path{std::string(pathText)};
    std::error_code error;
    if (fs::is_directory(path, error)) {
        Fail("cannot write " + std::string(pathText) + ": it is a folder");
    }
    fs::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (!fs::is_directory(folder, error)) {
        Fail("cannot write " + std::string(pathText) + ": folder " + folder.string() +
             " does not exist");
    }
    if (access(folder.string().c_str(), W_OK) != 0) {
        Fail("cannot write " + std::string(pathText) + ": " + std::strerror(errno));
    }
}

int GenKey(const std::vector<std::string_view>& rawArgs) {
    std::int32_t bits = 2048;
    std::vector<std::string_view> args;
    for (std::size_t i = 0; i < rawArgs.size(); ++i) {
        std::string_view value;
        if (rawArgs[i] == "--bits") {
            if (i + 1 == rawArgs.size()) {
                Usage("--bits needs a number");
            }
            value = rawArgs[++i];
        } else if (rawArgs[i].starts_with("--bits=")) {
            value = rawArgs[i].substr(7);
        } else if (rawArgs[i].starts_with("--")) {
            Usage("unknown option " + std::string(rawArgs[i]));
        } else {
            args.push_back(rawArgs[i]);
            continue;
        }
        const auto parsed = ParseBits(value);
        if (!parsed) {
            Usage("--bits: \"" + std::string(value) + "\" is not a whole number");
        }
        bits = *parsed;
    }
    ExpectArguments(args, 2, 2);
    if (args[0] == args[1]) {
        Usage("the public and the private key need two different files");
    }
    CheckWritable(args[0]);
    CheckWritable(args[1]);

    // On a terminal a turning wheel shows that a long generation is working.
    std::atomic<bool> done{false};
    std::thread progress;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    if (terminal) {
        const std::string size =
            bits == 0 ? std::string("default-size") : std::to_string(bits) + "-bit";
        progress = std::thread([&done, size] {
            const char wheel[] = {'|', '/', '-', '\\'};
            const auto started = std::chrono::steady_clock::now();
            for (unsigned turn = 0; !done.load(); ++turn) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                std::fprintf(stderr, "\rgenerating a %s key pair %c %llds", size.c_str(),
                             wheel[turn % 4], static_cast<long long>(seconds));
                std::fflush(stderr);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            std::fputs("\r\033[K", stderr);
        });
    }
    const std::string publicPath(args[0]);
    const std::string privatePath(args[1]);
    const std::int32_t result = rsa_GetKey(bits, publicPath.c_str(), privatePath.c_str());
    done = true;
    if (progress.joinable()) {
        progress.join();
    }
    if (result != 1) {
        if (bits < 0 || bits > 0xFFFF) {
            Fail("cannot generate a " + std::to_string(bits) +
                 "-bit key: the size must fit in 16 bits (0 to 65535)");
        }
        if (bits % 16 != 0) {
            // The private key's five half-width numbers need a whole number of bytes each.
            Fail("cannot generate a " + std::to_string(bits) +
                 "-bit key pair: the size must be a multiple of 16 bits, such as 2048 or 3072");
        }
        Fail("cannot generate a " + std::to_string(bits) + "-bit key pair into " + publicPath +
             " and " + privatePath + " (a size the platform refuses, or a file it cannot write)");
    }
    std::printf("wrote %s (public key) and %s (private key, readable by its owner only)\n",
                publicPath.c_str(), privatePath.c_str());
    return kOk;
}

int Encrypt(const std::vector<std::string_view>& args) {
    ExpectArguments(args, 1, 2);
    const Key key = LoadPublicKey(args[0]);
    const ByteString message = TextArgument(args, 1);
    const std::string text = Terminated(message, "the text");
    const std::size_t limit = (key.bits() + 7) / 8 - 11;
    if (message.size() > limit) {
        Fail("message too long: " + std::to_string(message.size()) + " bytes; at most " +
             std::to_string(limit) + " bytes for a " + std::to_string(key.bits()) + "-bit key");
    }
    const std::string_view ciphertext = rsa_PuEnc(key.handle(), SecretText(message).c_str());
    if (ciphertext.empty()) {
        Fail("cannot encrypt with " + std::string(args[0]));
    }
    PrintLine(ciphertext);
    return kOk;
}

int Decrypt(const std::vector<std::string_view>& args) {
    ExpectArguments(args, 1, 2);
    const Key key = LoadPrivateKey(args[0]);
    const ByteString base64 = Base64Argument(args, 1, "the ciphertext");
    const std::string_view plaintext = rsa_PiDec(key.handle(), SecretText(base64).c_str());
    if (plaintext.empty()) {
        Fail("cannot decrypt: the ciphertext was not made for " + std::string(args[0]) +
             ", is damaged, or holds an empty text");
    }
    PrintLine(plaintext);
    return kOk;
}

int Sign(const std::vector<std::string_view>& args) {
    ExpectArguments(args, 1, 2);
    const Key key = LoadPrivateKey(args[0]);
    const ByteString message = TextArgument(args, 1);
    Terminated(message, "the text");
    const std::string_view signature = rsa_Sign(key.handle(), SecretText(message).c_str());
    if (signature.empty()) {
        Fail("cannot sign with " + std::string(args[0]));
    }
    PrintLine(signature);
    return kOk;
}

int Verify(const std::vector<std::string_view>& args) {
    ExpectArguments(args, 3, 3);
    if (args[1] == "-" && args[2] == "-") {
        Usage("only one of TEXT and SIGNATURE can come from standard input");
    }
    const Key key = LoadPublicKey(args[0]);
    const ByteString message = TextArgument(args, 1);
    Terminated(message, "the text");
    const ByteString signature = Base64Argument(args, 2, "the signature");
    const bool valid =
        rsa_Check(key.handle(), SecretText(message).c_str(), SecretText(signature).c_str()) == 1;
    PrintLine(valid ? "valid" : "invalid");
    return valid ? kOk : kFailed;
}

int Inspect(const std::vector<std::string_view>& args) {
    ExpectArguments(args, 1, 1);
    const ByteString text = ReadFileOrFail(args[0]);
    const KeyDiagnosis report = DiagnoseKey(text);
    std::printf("file:            %s\n", std::string(args[0]).c_str());
    if (!report.form.empty()) {
        std::printf("form:            %s\n", report.form.c_str());
    }
    if (report.kind != KeyKind::Unknown) {
        std::printf("key:             %s\n",
                    report.kind == KeyKind::Public ? "public" : "private (RSA key pair)");
    }
    if (report.modulusBits != 0) {
        std::printf("modulus:         %zu bits\n", report.modulusBits);
    }
    if (report.publicExponent != 0) {
        std::printf("public exponent: %u\n", report.publicExponent);
    }
    if (!report.note.empty()) {
        std::printf("note:            %s\n", report.note.c_str());
    }
    if (report.problem.empty()) {
        std::printf("imports:         yes\n");
        return kOk;
    }
    std::printf("imports:         no: %s\n", report.problem.c_str());
    return kFailed;
}

const Command kCommands[] = {
    {"genkey", "genkey [--bits N] PUBLIC.pem PRIVATE.pem",
     "Generates an RSA key pair of N bits (default 2048) and writes the public key\n"
     "(X.509 \"PUBLIC KEY\" PEM) to PUBLIC.pem and the private key (PKCS #1 \"RSA PRIVATE KEY\"\n"
     "PEM, readable by its owner only) to PRIVATE.pem, replacing what was there.\n",
     GenKey},
    {"encrypt", "encrypt PUBLIC.pem [TEXT]",
     "Encrypts TEXT (PKCS #1 v1.5) and prints the Base64 ciphertext. A k-byte key takes at\n"
     "most k - 11 bytes (245 for 2048 bits). A private key file serves by its public half.\n",
     Encrypt},
    {"decrypt", "decrypt PRIVATE.pem [BASE64]",
     "Decrypts a Base64 ciphertext and prints the text.\n", Decrypt},
    {"sign", "sign PRIVATE.pem [TEXT]",
     "Signs TEXT (PKCS #1 v1.5 with SHA-256) and prints the Base64 signature.\n", Sign},
    {"verify", "verify PUBLIC.pem TEXT SIGNATURE",
     "Checks a Base64 signature of TEXT. Prints \"valid\" (exit 0) or \"invalid\" (exit 1).\n",
     Verify},
    {"inspect", "inspect KEYFILE",
     "Tells which form a key text holds (PEM label and structure, or bare Base64), whether it\n"
     "is public or private, its modulus size and public exponent, and for a text that does\n"
     "not import, why. Never prints key material.\n",
     Inspect},
};

constexpr std::string_view kInputHelp =
    "TEXT, BASE64 and SIGNATURE are taken from the argument or, when it is absent or \"-\",\n"
    "from standard input: bytes as they are, but from a terminal one line without its\n"
    "newline. Results go to standard output followed by a newline.\n";

void PrintProgramHelp(std::FILE* out) {
    std::fprintf(out, "usage: qarvex COMMAND [ARGUMENTS]\n\n");
    for (const auto& command : kCommands) {
        std::fprintf(out, "  qarvex %s\n", std::string(command.synopsis).c_str());
    }
    std::fprintf(out,
                 "\n%s\n'qarvex COMMAND --help' describes a command. Exit status: 0 success,\n"
                 "1 failed operation (or an invalid signature), 2 wrong usage.\n",
                 std::string(kInputHelp).c_str());
}

void PrintCommandHelp(const Command& command) {
    std::printf("usage: qarvex %s\n\n%s", std::string(command.synopsis).c_str(),
                std::string(command.help).c_str());
    if (command.name != "genkey" && command.name != "inspect") {
        std::printf("\n%s", std::string(kInputHelp).c_str());
    }
}

int Main(int argc, char** argv) {
    const std::vector<std::string_view> all(argv + 1, argv + argc);
    if (all.empty()) {
        PrintProgramHelp(stderr);
        return kUsage;
    }
    if (all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
        if (all.size() > 1) {
            for (const auto& command : kCommands) {
                if (command.name == all[1]) {
                    PrintCommandHelp(command);
                    return kOk;
                }
            }
        }
        PrintProgramHelp(stdout);
        return kOk;
    }
    if (all[0] == "--version") {
        std::printf("qarvex %s\n", QARVEX_VERSION_STRING);
        return kOk;
    }
    for (const auto& command : kCommands) {
        if (command.name != all[0]) {
            continue;
        }
        const std::vector<std::string_view> args(all.begin() + 1, all.end());
        for (const auto arg : args) {
            if (arg == "--help" || arg == "-h") {
                PrintCommandHelp(command);
                return kOk;
            }
        }
        try {
            return command.run(args);
        } catch (const Failure& failure) {
            // One line: the error, and for wrong usage where to read the right one.
            std::fprintf(stderr, "qarvex %s: %s%s\n", std::string(command.name).c_str(),
                         failure.message.c_str(),
                         failure.status == kUsage
                             ? (" (usage: qarvex " + std::string(command.synopsis) + ")").c_str()
                             : "");
            return failure.status;
        }
    }
    std::fprintf(stderr, "qarvex: unknown command \"%s\"; see 'qarvex --help'\n",
                 std::string(all[0]).c_str());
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
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qarvex: %s\n", error.what());
        return 1;
    }
}
