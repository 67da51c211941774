// Measures how long rsa_PiDec takes for each class of ciphertext: valid blocks and blocks with
// each kind of bad padding. Reports per class the median and trimmed mean of many trials, in
// random order, and Welch's t statistic against the valid class. A report, not a test.
//
// Then the sequence: what one call leaves for the next. Pairs of calls, a ciphertext of some
// class followed by a valid one, in random order of classes; only the second call is timed.
// A key whose state depended on whether the first ciphertext decrypted would make the second
// call cost differently, which tells an attacker who times their next request whether the
// previous ciphertext was well padded. Reported per class of the first call, with Welch's t
// against pairs whose first call was valid too.
//
// Usage: qarvex_decrypt_timing KEY.pem CIPHERTEXTS.txt ROUNDS
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qarvex.h"

namespace {

struct Sample {
    std::string kind;
    std::string base64;
};

struct Summary {
    double median = 0;
    double trimmedMean = 0;  // the middle 80 %
    double variance = 0;     // of the trimmed samples
    std::size_t count = 0;
};

Summary Summarise(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    Summary s;
    s.median = times[times.size() / 2];
    const std::size_t cut = times.size() / 10;
    const std::vector<double> kept(times.begin() + static_cast<std::ptrdiff_t>(cut),
                                   times.end() - static_cast<std::ptrdiff_t>(cut));
    double sum = 0;
    for (const double t : kept) {
        sum += t;
    }
    s.trimmedMean = sum / static_cast<double>(kept.size());
    double squares = 0;
    for (const double t : kept) {
        squares += (t - s.trimmedMean) * (t - s.trimmedMean);
    }
    s.variance = squares / static_cast<double>(kept.size() - 1);
    s.count = kept.size();
    return s;
}

double WelchT(const Summary& a, const Summary& b) {
    return (a.trimmedMean - b.trimmedMean) / std::sqrt(a.variance / static_cast<double>(a.count) +
                                                       b.variance / static_cast<double>(b.count));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KEY.pem CIPHERTEXTS.txt ROUNDS\n", argv[0]);
        return 2;
    }
    std::ifstream keyFile(argv[1]);
    std::stringstream keyText;
    keyText << keyFile.rdbuf();
    const KeyHandle key = rsa_SetPiKey(keyText.str().c_str());
    if (key == 0) {
        std::fprintf(stderr, "the key does not import\n");
        return 1;
    }
    std::vector<Sample> samples;
    std::ifstream lines(argv[2]);
    for (Sample s; lines >> s.kind >> s.base64;) {
        samples.push_back(s);
    }
    const int rounds = std::stoi(argv[3]);

    // Warm up caches and the key's blinding state.
    for (const Sample& s : samples) {
        rsa_PiDec(key, s.base64.c_str());
    }
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, int> accepted;
    std::mt19937 random(2026);
    std::vector<const Sample*> order;
    for (const Sample& s : samples) {
        order.push_back(&s);
    }
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const Sample* s : order) {
            const auto start = std::chrono::steady_clock::now();
            const char* result = rsa_PiDec(key, s->base64.c_str());
            const auto stop = std::chrono::steady_clock::now();
            times[s->kind].push_back(
                std::chrono::duration<double, std::nano>(stop - start).count());
            accepted[s->kind] += *result != '\0';
        }
    }

    const Summary valid = Summarise(times.at("valid"));
    std::printf("%-24s %8s %12s %14s %10s %9s\n", "class", "trials", "median ns", "trimmed mean",
                "accepted", "t vs valid");
    for (const auto& [kind, t] : times) {
        const Summary s = Summarise(t);
        std::printf("%-24s %8zu %12.0f %14.1f %9.0f%% %9.1f\n", kind.c_str(), t.size(), s.median,
                    s.trimmedMean, 100.0 * accepted[kind] / static_cast<double>(t.size()),
                    kind == "valid" ? 0.0 : WelchT(s, valid));
    }

    // The sequence: every sample once as the first call of a pair in each round, the second
    // call a valid ciphertext drawn at random.
    std::vector<const Sample*> validOnes;
    for (const Sample& s : samples) {
        if (s.kind == "valid") {
            validOnes.push_back(&s);
        }
    }
    std::uniform_int_distribution<std::size_t> pick(0, validOnes.size() - 1);
    std::map<std::string, std::vector<double>> after;
    int wrongSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const Sample* first : order) {
            const Sample* second = validOnes[pick(random)];
            rsa_PiDec(key, first->base64.c_str());
            const auto start = std::chrono::steady_clock::now();
            const char* result = rsa_PiDec(key, second->base64.c_str());
            const auto stop = std::chrono::steady_clock::now();
            after[first->kind].push_back(
                std::chrono::duration<double, std::nano>(stop - start).count());
            wrongSeconds += *result == '\0';
        }
    }
    rsa_Free(key);

    std::printf("\nvalid decryption right after a decryption of each class, pairs interleaved\n");
    const Summary afterValid = Summarise(after.at("valid"));
    std::printf("%-24s %8s %12s %14s %9s\n", "after class", "trials", "median ns", "trimmed mean",
                "t vs valid");
    for (const auto& [kind, t] : after) {
        const Summary s = Summarise(t);
        std::printf("%-24s %8zu %12.0f %14.1f %9.1f\n", kind.c_str(), t.size(), s.median,
                    s.trimmedMean, kind == "valid" ? 0.0 : WelchT(s, afterValid));
    }
    if (wrongSeconds != 0) {
        std::printf("%d valid ciphertexts were refused after another call\n", wrongSeconds);
        return 1;
    }
    return 0;
}
