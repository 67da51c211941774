// Key pair generation as qarvex.dll does it (the core and the Windows platform layer), each on a
// fresh thread, and what it leaves on that thread's stack below the caller's frame:
//
//   qarvex_stack_probe BITS RUNS FOLDER
//       RUNS pairs of BITS bits written in FOLDER (an existing folder). After each, the
//       thread's stack below its frame is searched for any 16 bytes of the private key's
//       numbers (d, p, q, dP, dQ, qInv), most significant byte first or last. Prints the number
//       of runs that left any, and on standard error each piece found.
//
// Exit status 0 when no run left anything, 1 when one did, 2 for a failed generation or
// another problem of the probe itself.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keygen/keygen.h"
#include "keyimport/key_import.h"

namespace {

// The shortest piece of a private number that counts as found.
constexpr std::size_t kWindow = 16;
// Searched below the caller's frame: far deeper than key generation goes.
constexpr std::size_t kStackSize = 256 * 1024;

struct Run {
    int bits = 0;
    std::string publicPath;
    std::string privatePath;
    std::vector<std::uint8_t> left;  // the stack below the caller's frame
    int result = -1;
};

// Commits and zeroes the kStackSize bytes below the caller's frame, so that they can be read
// afterwards without asking where the committed stack ends (a call that would write there).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void ClearStackBelow() {
    std::uint8_t below[kStackSize];
    std::memset(below, 0, sizeof below);
    // The compiler must assume the zeros are read, so it cannot drop the stores.
    __asm__ __volatile__("" : : "r"(below) : "memory");
}

// The caller: key pair generation on a cleared stack, then a copy of the kStackSize bytes below
// this frame, by a loop that calls nothing and so writes no stack there.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
DWORD WINAPI
GenerateAndKeepStack(LPVOID argument) {
    Run& run = *static_cast<Run*>(argument);
    std::uint8_t* copy = run.left.data();
    ClearStackBelow();
    run.result = qarvex::GenerateKeyPair(run.bits, run.publicPath.c_str(), run.privatePath.c_str());
    const auto* frame = static_cast<const std::uint8_t*>(__builtin_frame_address(0));
    const volatile std::uint8_t* from = frame - kStackSize;
    for (std::size_t i = 0; i < kStackSize; ++i) {
        copy[i] = from[i];
    }
    return 0;
}

std::vector<std::uint8_t> Reversed(const qarvex::ByteString& number) {
    return {number.rbegin(), number.rend()};
}

// Each stretch of memory holding kWindow or more bytes of one of the numbers, described.
std::vector<std::string> PiecesIn(const std::vector<std::uint8_t>& memory,
                                  const qarvex::RsaKeyParts& parts) {
    struct Number {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Number> numbers;
    const std::pair<const char*, const qarvex::ByteString*> named[] = {
        {"d", &parts.privateExponent}, {"p", &parts.prime1},     {"q", &parts.prime2},
        {"dP", &parts.exponent1},      {"dQ", &parts.exponent2}, {"qInv", &parts.coefficient}};
    for (const auto& [name, number] : named) {
        numbers.push_back({std::string(name) + " (big-endian)", {number->begin(), number->end()}});
        numbers.push_back({std::string(name) + " (little-endian)", Reversed(*number)});
    }
    std::vector<std::string> found;
    for (const Number& number : numbers) {
        const std::vector<std::uint8_t>& bytes = number.bytes;
        for (std::size_t at = 0; at + kWindow <= bytes.size(); at += kWindow) {
            // Every stretch of 2 * kWindow - 1 bytes or more holds one of these windows whole.
            for (std::size_t m = 0; m + kWindow <= memory.size(); ++m) {
                if (std::memcmp(memory.data() + m, bytes.data() + at, kWindow) == 0) {
                    found.push_back(number.name + ": bytes " + std::to_string(at) + " to " +
                                    std::to_string(at + kWindow) + " of " +
                                    std::to_string(bytes.size()) + ", " +
                                    std::to_string(memory.size() - m) +
                                    " bytes below the caller's frame");
                }
            }
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qarvex_stack_probe BITS RUNS FOLDER\n");
        return 2;
    }
    const int bits = std::atoi(argv[1]);
    const int runs = std::atoi(argv[2]);
    int runsWithPieces = 0;
    for (int i = 0; i < runs; ++i) {
        Run run;
        const std::string stem = std::string(argv[3]) + "\\pair" + std::to_string(i);
        run.bits = bits;
        run.publicPath = stem + ".pub.pem";
        run.privatePath = stem + ".pem";
        run.left.assign(kStackSize, 0);
        HANDLE thread = CreateThread(nullptr, 4 * kStackSize, GenerateAndKeepStack, &run,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) {
            return 2;
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        if (run.result != 1) {
            std::fprintf(stderr, "qarvex_stack_probe: generation %d failed\n", i);
            return 2;
        }
        std::ifstream file(run.privatePath, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const std::string pem = text.str();
        qarvex::RsaKeyParts parts;
        if (!qarvex::ParsePrivateKeyPem(qarvex::AsBytes(pem), parts)) {
            std::fprintf(stderr, "qarvex_stack_probe: cannot read the private key %d\n", i);
            return 2;
        }
        // The detector: the stack was read, and holds what any call leaves (return addresses).
        const auto used = std::find_if(run.left.begin(), run.left.end(),
                                       [](std::uint8_t byte) { return byte != 0; });
        if (used == run.left.end()) {
            std::fprintf(stderr, "qarvex_stack_probe: the stack below the caller is empty\n");
            return 2;
        }
        const std::vector<std::string> found = PiecesIn(run.left, parts);
        for (const std::string& piece : found) {
            std::fprintf(stderr, "run %d: %s\n", i, piece.c_str());
        }
        runsWithPieces += found.empty() ? 0 : 1;
    }
    std::printf("%d\n", runsWithPieces);
    return runsWithPieces == 0 ? 0 : 1;
}
