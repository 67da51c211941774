// A host whose threads hold text results while the library goes away:
//
//   qarvex_unload_host LIBRARY PUBLIC_PEM PRIVATE_PEM dlclose|exit
//
// dlclose: threads hold their own results (checked against what each expects, after the
// other threads' calls), the library is closed while they are alive, then they end, and the
// library is opened and used again by new threads. A thread that ends after dlclose must not
// call into the unloaded library, and the unload must release every thread's texts (the leak
// checker sees what it does not).
// exit: threads call the three text functions without pause while main returns, so that the
// library's exit work releases their slots while they store into them. The library must touch
// no freed memory (the sanitizers and valgrind watch).
// Exit status 0 when every check held, 1 otherwise, 2 for a usage or loading problem.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using KeyHandle = std::uint32_t;

struct Library {
    void* handle = nullptr;
    KeyHandle (*setPuKey)(const char*) = nullptr;
    KeyHandle (*setPiKey)(const char*) = nullptr;
    const char* (*puEnc)(KeyHandle, const char*) = nullptr;
    const char* (*piDec)(KeyHandle, const char*) = nullptr;
    const char* (*sign)(KeyHandle, const char*) = nullptr;
    std::int32_t (*check)(KeyHandle, const char*, const char*) = nullptr;
    std::int32_t (*freeKey)(KeyHandle) = nullptr;
};

constexpr int kThreads = 6;
std::atomic<int> failures{0};

void Expect(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "qarvex_unload_host: expected %s\n", what.c_str());
        ++failures;
    }
}

std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

bool Open(const char* path, Library& rsa) {
    rsa.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return rsa.handle != nullptr && Resolve(rsa.handle, "rsa_SetPuKey", rsa.setPuKey) &&
           Resolve(rsa.handle, "rsa_SetPiKey", rsa.setPiKey) &&
           Resolve(rsa.handle, "rsa_PuEnc", rsa.puEnc) &&
           Resolve(rsa.handle, "rsa_PiDec", rsa.piDec) &&
           Resolve(rsa.handle, "rsa_Sign", rsa.sign) &&
           Resolve(rsa.handle, "rsa_Check", rsa.check) &&
           Resolve(rsa.handle, "rsa_Free", rsa.freeKey);
}

// The results one thread holds, and what they must read.
struct Held {
    std::string message;
    const char* ciphertext = nullptr;
    const char* plaintext = nullptr;
    const char* signature = nullptr;
    std::string signatureCopy;
};

void MakeResults(const Library& rsa, KeyHandle pub, KeyHandle priv, Held& held) {
    held.ciphertext = rsa.puEnc(pub, held.message.c_str());
    held.plaintext = rsa.piDec(priv, held.ciphertext);
    held.signature = rsa.sign(priv, held.message.c_str());
    held.signatureCopy = held.signature;
    Expect(std::strcmp(held.plaintext, held.message.c_str()) == 0, "the thread's own plaintext");
    Expect(rsa.check(pub, held.message.c_str(), held.signature) == 1, "its own signature");
}

void CheckResults(const Library& rsa, KeyHandle pub, const Held& held) {
    Expect(std::strcmp(held.plaintext, held.message.c_str()) == 0,
           "a plaintext kept after the other threads' calls: " + held.message);
    Expect(held.signatureCopy == held.signature,
           "a signature kept after the other threads' calls: " + held.message);
    Expect(rsa.check(pub, held.message.c_str(), held.signature) == 1, "it to verify");
}

// One round of threads that make and hold results, all alive when hold() runs; main holds
// results of its own as well. Returns after the threads have ended.
template <typename WhileHeld>
void ThreadsHoldingResults(const Library& rsa, KeyHandle pub, KeyHandle priv, const char* round,
                           WhileHeld whileHeld) {
    std::vector<Held> held(kThreads + 1);
    for (int t = 0; t <= kThreads; ++t) {
        held[t].message = std::string(round) + " thread " + std::to_string(t);
    }
    MakeResults(rsa, pub, priv, held[kThreads]);
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            MakeResults(rsa, pub, priv, held[t]);
            std::unique_lock lock(mutex);
            ++ready;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        });
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready == kThreads; });
    }
    for (const Held& one : held) {
        CheckResults(rsa, pub, one);
    }
    whileHeld();
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

int UnloadWhileThreadsHoldResults(const char* path, const std::string& publicPem,
                                  const std::string& privatePem) {
    for (const char* round : {"first load", "second load"}) {
        Library rsa;
        if (!Open(path, rsa)) {
            std::fprintf(stderr, "qarvex_unload_host: cannot load %s\n", path);
            return 2;
        }
        const KeyHandle pub = rsa.setPuKey(publicPem.c_str());
        const KeyHandle priv = rsa.setPiKey(privatePem.c_str());
        Expect(pub != 0 && priv != 0, "both keys to import");
        ThreadsHoldingResults(rsa, pub, priv, round, [&] {
            Expect(rsa.freeKey(pub) == 1 && rsa.freeKey(priv) == 1, "both keys to be freed");
            // The threads end after this, with the library gone.
            Expect(dlclose(rsa.handle) == 0, "dlclose to succeed");
            Expect(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr,
                   "the library to be unloaded by dlclose");
        });
    }
    return failures.load() == 0 ? 0 : 1;
}

int ExitWhileThreadsStore(const char* path, const std::string& privatePem) {
    static Library rsa;
    if (!Open(path, rsa)) {
        std::fprintf(stderr, "qarvex_unload_host: cannot load %s\n", path);
        return 2;
    }
    static const KeyHandle priv = rsa.setPiKey(privatePem.c_str());
    Expect(priv != 0, "the key to import");
    static std::atomic<int> started{0};
    for (int t = 0; t < kThreads; ++t) {
        std::thread([] {
            bool counted = false;
            // Failed calls are quick: the threads spend their time storing results. They never
            // read them: the exit work may release them at any moment.
            for (;;) {
                static_cast<void>(rsa.puEnc(0, "x"));
                static_cast<void>(rsa.piDec(0, "x"));
                static_cast<void>(rsa.sign(0, "x"));
                static_cast<void>(rsa.sign(priv, "x"));
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        }).detach();
    }
    while (started.load() < kThreads) {
        std::this_thread::yield();
    }
    std::printf("exit while threads store: threads running\n");
    std::fflush(stdout);
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: qarvex_unload_host LIBRARY PUBLIC_PEM PRIVATE_PEM dlclose|exit\n");
        return 2;
    }
    const std::string publicPem = ReadText(argv[2]);
    const std::string privatePem = ReadText(argv[3]);
    if (publicPem.empty() || privatePem.empty()) {
        std::fprintf(stderr, "qarvex_unload_host: cannot read the keys\n");
        return 2;
    }
    if (std::strcmp(argv[4], "dlclose") == 0) {
        const int status = UnloadWhileThreadsHoldResults(argv[1], publicPem, privatePem);
        if (status == 0) {
            std::printf("unload while threads hold results: all as expected\n");
        }
        return status;
    }
    if (std::strcmp(argv[4], "exit") == 0) {
        return ExitWhileThreadsStore(argv[1], privatePem);
    }
    return 2;
}
