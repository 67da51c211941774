#include "throughput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qarvex.h"
#include "raw_ops.h"

namespace throughput {
namespace {

using Clock = std::chrono::steady_clock;

enum class Op { Sign, Decrypt };
enum class Impl { Qarvex, Openssl };

struct Row {
    Op op;
    bool shared;
    int threads;
    std::vector<double> qarvex;   // calls per second, one per round
    std::vector<double> openssl;  // the same, in the same rounds
};

// What the threads of one measurement share: the key of the shared rows (made once, before any
// round), the start and stop signals, and a lock that lets one thread at a time check its first
// result (a result text is read before another call of the same function can replace it).
struct Shared {
    KeyHandle handle = 0;
    EVP_PKEY* key = nullptr;
    std::mutex check;
};

void Expect(bool right, const char* what) {
    if (!right) {
        throw std::runtime_error(std::string("wrong result from ") + what);
    }
}

// One thread's part: sets up, checks one result, waits for the start, then calls until stop.
void Worker(const Setup& setup, Shared& shared, Impl impl, Op op, bool sharedKey,
            std::atomic<int>& ready, const std::atomic<bool>& go, const std::atomic<bool>& stop,
            long& calls) {
    const char* text = setup.text.c_str();
    const char* ciphertext = setup.ciphertext.c_str();
    KeyHandle handle = 0;
    rawssl::RawContext raw;
    if (impl == Impl::Qarvex) {
        handle = sharedKey ? shared.handle : rsa_SetPiKey(setup.privatePem.c_str());
        std::lock_guard lock(shared.check);
        Expect(op == Op::Sign ? rsa_Sign(handle, text) == setup.signature
                              : rsa_PiDec(handle, ciphertext) == setup.text,
               "qarvex");
    } else {
        if (sharedKey) {
            EVP_PKEY_up_ref(shared.key);
            raw.key = shared.key;
        } else {
            raw.key = rawssl::RawPrivateKey(setup.privatePem);
        }
        rawssl::InitContext(raw, op == Op::Sign ? rawssl::RawOp::Sign : rawssl::RawOp::Decrypt);
        std::lock_guard lock(shared.check);
        Expect(op == Op::Sign ? rawssl::RawSign(raw.ctx, setup.text) == setup.signature
                              : rawssl::RawDecrypt(raw.ctx, setup.ciphertext) == setup.text,
               "OpenSSL");
    }
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    long count = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (impl == Impl::Qarvex) {
            op == Op::Sign ? rsa_Sign(handle, text) : rsa_PiDec(handle, ciphertext);
        } else if (op == Op::Sign) {
            rawssl::RawSign(raw.ctx, setup.text);
        } else {
            rawssl::RawDecrypt(raw.ctx, setup.ciphertext);
        }
        ++count;
    }
    calls = count;
    if (impl == Impl::Qarvex && !sharedKey) {
        rsa_Free(handle);
    }
}

// Calls per second of all threads together, from the start signal until the last one ended.
double Measure(const Setup& setup, Shared& shared, Impl impl, const Row& row) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<long> calls(static_cast<std::size_t>(row.threads), 0);
    std::vector<std::thread> threads;
    std::exception_ptr failure;
    std::mutex failureLock;
    for (int t = 0; t < row.threads; ++t) {
        threads.emplace_back([&, t] {
            try {
                Worker(setup, shared, impl, row.op, row.shared, ready, go, stop,
                       calls[static_cast<std::size_t>(t)]);
            } catch (...) {
                std::lock_guard lock(failureLock);
                failure = std::current_exception();
                ready.fetch_add(1);
            }
        });
    }
    while (ready.load() < row.threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failure) {
        std::rethrow_exception(failure);
    }
    long total = 0;
    for (const long c : calls) {
        total += c;
    }
    return static_cast<double>(total) / elapsed;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

void Run(const Setup& setup, const std::string& path) {
    Shared shared;
    shared.handle = rsa_SetPiKey(setup.privatePem.c_str());
    shared.key = rawssl::RawPrivateKey(setup.privatePem);
    if (shared.handle == 0 || shared.key == nullptr) {
        throw std::runtime_error("the shared key could not be made");
    }
    std::vector<Row> rows;
    for (const Op op : {Op::Sign, Op::Decrypt}) {
        for (const bool sharedKey : {false, true}) {
            for (const int threads : setup.threads) {
                rows.push_back({op, sharedKey, threads, {}, {}});
            }
        }
    }
    // Each round measures every row, qarvex and OpenSSL back to back, the one first in even
    // rounds and the other in odd ones: a change of load falls on both alike, and each
    // round's ratio compares neighbouring measurements.
    for (int round = 0; round < setup.rounds; ++round) {
        for (Row& row : rows) {
            const bool qarvexFirst = round % 2 == 0;
            for (const Impl impl : qarvexFirst ? std::vector{Impl::Qarvex, Impl::Openssl}
                                               : std::vector{Impl::Openssl, Impl::Qarvex}) {
                const double rate = Measure(setup, shared, impl, row);
                (impl == Impl::Qarvex ? row.qarvex : row.openssl).push_back(rate);
            }
        }
        std::fprintf(stderr, "throughput: round %d of %d done\n", round + 1, setup.rounds);
    }
    rsa_Free(shared.handle);
    EVP_PKEY_free(shared.key);

    std::ofstream out(path, std::ios::trunc);
    out << "{\"bits\": 2048, \"cores\": " << std::thread::hardware_concurrency()
        << ", \"rounds\": " << setup.rounds << ", \"seconds\": " << setup.seconds
        << ", \"rows\": [";
    const char* separator = "";
    for (const Row& row : rows) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < row.qarvex.size(); ++i) {
            ratios.push_back(row.qarvex[i] / row.openssl[i]);
        }
        const char* op = row.op == Op::Sign ? "sign" : "decrypt";
        const char* keys = row.shared ? "shared" : "own";
        out << separator << "\n {\"op\": \"" << op << "\", \"keys\": \"" << keys
            << "\", \"threads\": " << row.threads << ", \"qarvex\": " << Median(row.qarvex)
            << ", \"openssl\": " << Median(row.openssl) << ", \"ratio\": " << Median(ratios) << "}";
        std::fprintf(stderr, "%-8s %-7s %d threads: qarvex %8.0f/s  openssl %8.0f/s  ratio %.3f\n",
                     op, keys, row.threads, Median(row.qarvex), Median(row.openssl),
                     Median(ratios));
        separator = ",";
    }
    out << "\n]}\n";
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace throughput
