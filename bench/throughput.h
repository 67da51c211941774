// Throughput of rsa_Sign and rsa_PiDec on 1, 2, 4 and 8 threads, each thread on a key of its
// own or all on one shared key, against raw OpenSSL doing the same work on the same threads
// (a context per thread, set up once; SHA-256 and Base64 included), rounds interleaved.
#pragma once

#include <string>
#include <vector>

namespace throughput {

struct Setup {
    std::string privatePem;  // the 2048-bit key
    std::string text;        // what is signed, and what the ciphertext holds
    std::string ciphertext;  // Base64
    std::string signature;   // Base64, of text
    std::vector<int> threads = {1, 2, 4, 8};
    int rounds = 5;
    double seconds = 0.3;  // per implementation and row in each round
};

// Runs every row and writes the figures as JSON to `path`; throws when a call gives a wrong
// result or OpenSSL refuses the setup.
void Run(const Setup& setup, const std::string& path);

}  // namespace throughput
