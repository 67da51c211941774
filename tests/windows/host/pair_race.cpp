// Two writers of one pair of paths at the same moment, round after round, through the Windows
// platform layer's file pair write; after every round each writer reads the two files back,
// which must be one call's pair of that round:
//
//   qarvex_pair_race PUBLIC PRIVATE ROUNDS NAME threads   both writers as threads of this process
//   qarvex_pair_race PUBLIC PRIVATE ROUNDS NAME 0|1       one writer; another process runs the
//                                                         other with the same NAME
//
// The writers meet at a barrier (two named semaphores, NAME-0 and NAME-1) before each write, so
// that their writes overlap, and after it, so that neither reads while the other writes.
// Writer W's files of round R hold "public W R" and "private W R". Prints the rounds, failed
// calls and mismatched pairs seen; exit status 0 when every call succeeded and every pair
// matched, 1 otherwise, 2 for a usage problem or a writer that did not come to the barrier.
// Without wincrypt.h, whose macros would replace the platform layer's constants of the same names.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using qarvex::platform::FileAccess;

struct Race {
    const char* publicPath;
    const char* privatePath;
    unsigned rounds;
    HANDLE arrived[2];
};

struct Tally {
    unsigned failures = 0;
    unsigned mismatches = 0;
    bool stuck = false;
};

// "public 1 42\n": what writer 1 writes to the public path in round 42.
std::string Tagged(const char* kind, int writer, unsigned round) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %d %u\n", kind, writer, round);
    return text;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string Read(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Both writers pass only when both have come.
bool Meet(const Race& race, int writer) {
    ReleaseSemaphore(race.arrived[writer], 1, nullptr);
    return WaitForSingleObject(race.arrived[1 - writer], 120000) == WAIT_OBJECT_0;
}

void Run(const Race& race, int writer, Tally& tally) {
    for (unsigned round = 0; round < race.rounds; ++round) {
        const auto publicContent = Bytes(Tagged("public", writer, round));
        const auto privateContent = Bytes(Tagged("private", writer, round));
        if (!Meet(race, writer)) {
            tally.stuck = true;
            return;
        }
        if (!qarvex::platform::WriteFilePair(
                {race.publicPath, publicContent, FileAccess::Shared},
                {race.privatePath, privateContent, FileAccess::OwnerOnly})) {
            ++tally.failures;
        }
        if (!Meet(race, writer)) {
            tally.stuck = true;
            return;
        }
        const std::string publicText = Read(race.publicPath);
        const std::string privateText = Read(race.privatePath);
        const bool matched = publicText == Tagged("public", 0, round)
                                 ? privateText == Tagged("private", 0, round)
                                 : publicText == Tagged("public", 1, round) &&
                                       privateText == Tagged("private", 1, round);
        if (!matched) {
            ++tally.mismatches;
        }
    }
}

HANDLE Semaphore(const char* name, int writer) {
    char full[MAX_PATH];
    std::snprintf(full, sizeof full, "Local\\%s-%d", name, writer);
    return CreateSemaphoreA(nullptr, 0, 2, full);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[5], "threads") != 0 && std::strcmp(argv[5], "0") != 0 &&
                      std::strcmp(argv[5], "1") != 0)) {
        std::fprintf(stderr, "usage: qarvex_pair_race PUBLIC PRIVATE ROUNDS NAME threads|0|1\n");
        return 2;
    }
    Race race{argv[1],
              argv[2],
              static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
              {Semaphore(argv[4], 0), Semaphore(argv[4], 1)}};
    if (race.arrived[0] == nullptr || race.arrived[1] == nullptr) {
        std::fprintf(stderr, "qarvex_pair_race: cannot make the barrier\n");
        return 2;
    }
    Tally tallies[2];
    if (std::strcmp(argv[5], "threads") == 0) {
        std::thread other([&] { Run(race, 1, tallies[1]); });
        Run(race, 0, tallies[0]);
        other.join();
    } else {
        Run(race, argv[5][0] - '0', tallies[0]);
    }
    const unsigned failures = tallies[0].failures + tallies[1].failures;
    const unsigned mismatches = tallies[0].mismatches + tallies[1].mismatches;
    std::printf("rounds %u failures %u mismatches %u\n", race.rounds, failures, mismatches);
    if (tallies[0].stuck || tallies[1].stuck) {
        std::fprintf(stderr, "qarvex_pair_race: the other writer did not come\n");
        return 2;
    }
    return failures == 0 && mismatches == 0 ? 0 : 1;
}
