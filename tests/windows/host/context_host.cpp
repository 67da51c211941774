// What qarvex.dll holds of the CryptoAPI's provider contexts, seen from a host: the DLL is loaded
// at run time and its own imports of CryptAcquireContextA and CryptReleaseContext are replaced
// by counting ones, which can also make acquisition fail.
//
//   qarvex_context_host DLL threads PUB PRIV
//       16 threads, started together on a fresh load, each import PUB; then each imports PRIV,
//       signs, verifies with its public key, encrypts and decrypts; then every key is freed.
//       Prints "public N", "private N", "freed N" (the contexts held after each step) and
//       "wrong N" (wrong results).
//   qarvex_context_host DLL reload PUB PRIV
//       Keys imported and left alive; FreeLibrary; the DLL loaded again. Prints "unload N" (the
//       contexts that FreeLibrary released), "old-handles N" (the calls with a handle of the
//       earlier load that did not fail), "reload N" (wrong results with keys of the new
//       load). Then the process ends with the DLL loaded and keys alive: a context released
//       while it ends prints "released-at-exit".
//   qarvex_context_host DLL failed-acquisition PUB PRIV
//       Every acquisition fails while PUB and PRIV are imported on a fresh load; then PUB
//       imports, and every acquisition fails again while PUB and PRIV are imported once more;
//       then acquisition works again. Prints "refused N" (the private imports, and the public
//       ones with no context yet, that gave a handle while acquisition failed),
//       "public-while-failing 1" when the second public import needed no acquisition,
//       "after N" (wrong results once acquisition works) and "held N" (the contexts held with
//       two public keys and one private key alive).
//   qarvex_context_host DLL two-keys PRIV1 PUB1 PRIV2 PUB2
//       Two private keys alive at once, and a public key imported after them: each signs and
//       decrypts as itself, whatever was imported since. Prints "wrong N".
//
// Exit status 0 when every step ran (the lines tell what each saw), 2 for a usage, file or
// loading problem.
#include <windows.h>
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include "import_slots.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using KeyHandle = std::uint32_t;
using SetKeyFn = KeyHandle(WINAPI*)(const char*);
using TextFn = const char*(WINAPI*)(KeyHandle, const char*);
using CheckFn = std::int32_t(WINAPI*)(KeyHandle, const char*, const char*);
using FreeFn = std::int32_t(WINAPI*)(KeyHandle);
using AcquireFn = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
using ReleaseFn = BOOL(WINAPI*)(HCRYPTPROV, DWORD);

struct Library {
    HMODULE module = nullptr;
    SetKeyFn setPuKey = nullptr;
    SetKeyFn setPiKey = nullptr;
    TextFn puEnc = nullptr;
    TextFn piDec = nullptr;
    TextFn sign = nullptr;
    CheckFn check = nullptr;
    FreeFn freeKey = nullptr;
};

AcquireFn realAcquire = nullptr;
ReleaseFn realRelease = nullptr;
std::atomic<long> held{0};
std::atomic<long> released{0};
// The acquisitions still to fail; -1 for none.
std::atomic<long> failing{-1};
std::atomic<bool> exiting{false};

BOOL WINAPI CountingAcquire(HCRYPTPROV* context, LPCSTR container, LPCSTR provider, DWORD type,
                            DWORD flags) {
    long left = failing.load();
    while (left > 0 && !failing.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        SetLastError(static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        return FALSE;
    }
    const BOOL acquired = realAcquire(context, container, provider, type, flags);
    if (acquired) {
        ++held;
    }
    return acquired;
}

BOOL WINAPI CountingRelease(HCRYPTPROV context, DWORD flags) {
    if (exiting.load()) {
        static const char kLine[] = "released-at-exit\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
    }
    const BOOL done = realRelease(context, flags);
    if (done) {
        --held;
        ++released;
    }
    return done;
}

// Replaces the module's import of `function` from advapi32.dll with `replacement`.
template <class Function>
bool Replace(HMODULE module, const char* function, Function replacement, Function& original) {
    if (ReplaceImport(module, "advapi32.dll", function, replacement, original)) {
        return true;
    }
    std::fprintf(stderr, "qarvex_context_host: the DLL does not import %s\n", function);
    return false;
}

template <typename Function>
Function Export(HMODULE dll, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

bool Load(const char* path, Library& rsa) {
    rsa.module = LoadLibraryA(path);
    if (rsa.module == nullptr) {
        std::fprintf(stderr, "qarvex_context_host: cannot load %s\n", path);
        return false;
    }
    rsa.setPuKey = Export<SetKeyFn>(rsa.module, "rsa_SetPuKey");
    rsa.setPiKey = Export<SetKeyFn>(rsa.module, "rsa_SetPiKey");
    rsa.puEnc = Export<TextFn>(rsa.module, "rsa_PuEnc");
    rsa.piDec = Export<TextFn>(rsa.module, "rsa_PiDec");
    rsa.sign = Export<TextFn>(rsa.module, "rsa_Sign");
    rsa.check = Export<CheckFn>(rsa.module, "rsa_Check");
    rsa.freeKey = Export<FreeFn>(rsa.module, "rsa_Free");
    return rsa.setPuKey != nullptr && rsa.setPiKey != nullptr && rsa.puEnc != nullptr &&
           rsa.piDec != nullptr && rsa.sign != nullptr && rsa.check != nullptr &&
           rsa.freeKey != nullptr &&
           Replace(rsa.module, "CryptAcquireContextA", &CountingAcquire, realAcquire) &&
           Replace(rsa.module, "CryptReleaseContext", &CountingRelease, realRelease);
}

bool ReadText(const char* path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "qarvex_context_host: cannot read %s\n", path);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// Wrong results of a key pair: its signature must verify, its ciphertext decrypt, and a
// signature of `other` (another private key, when given) must not verify with `publicKey`.
int WrongResults(const Library& rsa, KeyHandle publicKey, KeyHandle privateKey, const char* message,
                 KeyHandle other = 0) {
    int wrong = 0;
    const std::string signature = rsa.sign(privateKey, message);
    wrong += signature.empty() || rsa.check(publicKey, message, signature.c_str()) != 1;
    const std::string ciphertext = rsa.puEnc(publicKey, message);
    wrong += ciphertext.empty() || std::strcmp(rsa.piDec(privateKey, ciphertext.c_str()), message);
    if (other != 0) {
        const std::string foreign = rsa.sign(other, message);
        wrong += foreign.empty() || rsa.check(publicKey, message, foreign.c_str()) != 0;
    }
    return wrong;
}

int Threads(const Library& rsa, const std::string& publicPem, const std::string& privatePem) {
    constexpr int kThreads = 16;
    std::vector<KeyHandle> publicKeys(kThreads);
    std::vector<KeyHandle> privateKeys(kThreads);
    std::atomic<int> wrong{0};
    const auto together = [&](auto work) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (!go.load()) {
                    std::this_thread::yield();
                }
                work(i);
            });
        }
        while (ready.load() < kThreads) {
            std::this_thread::yield();
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
    };
    together([&](int i) { publicKeys[i] = rsa.setPuKey(publicPem.c_str()); });
    const long afterPublic = held.load();
    together([&](int i) {
        privateKeys[i] = rsa.setPiKey(privatePem.c_str());
        const std::string message = "thread " + std::to_string(i);
        wrong += publicKeys[i] == 0 || privateKeys[i] == 0 ||
                 WrongResults(rsa, publicKeys[i], privateKeys[i], message.c_str()) != 0;
    });
    const long afterPrivate = held.load();
    for (int i = 0; i < kThreads; ++i) {
        wrong += rsa.freeKey(publicKeys[i]) != 1;
        wrong += rsa.freeKey(privateKeys[i]) != 1;
    }
    std::printf("public %ld\nprivate %ld\nfreed %ld\nwrong %d\n", afterPublic, afterPrivate,
                held.load(), wrong.load());
    return 0;
}

int Reload(const char* path, Library& rsa, const std::string& publicPem,
           const std::string& privatePem) {
    const KeyHandle publicKey = rsa.setPuKey(publicPem.c_str());
    const KeyHandle privateKey = rsa.setPiKey(privatePem.c_str());
    const std::string signature = rsa.sign(privateKey, "before");
    const std::string ciphertext = rsa.puEnc(publicKey, "before");
    if (publicKey == 0 || privateKey == 0 || signature.empty() || ciphertext.empty()) {
        std::fprintf(stderr, "qarvex_context_host: the keys do not work\n");
        return 2;
    }
    const long releasedBefore = released.load();
    FreeLibrary(rsa.module);
    std::printf("unload %ld\n", released.load() - releasedBefore);
    if (!Load(path, rsa)) {
        return 2;
    }
    // The handles of the earlier load, before the new load has issued any.
    int working = 0;
    working += rsa.puEnc(publicKey, "after")[0] != '\0';
    working += rsa.piDec(privateKey, ciphertext.c_str())[0] != '\0';
    working += rsa.sign(privateKey, "after")[0] != '\0';
    working += rsa.check(publicKey, "before", signature.c_str()) != 0;
    working += rsa.freeKey(publicKey) != 0;
    working += rsa.freeKey(privateKey) != 0;
    std::printf("old-handles %d\n", working);
    const KeyHandle newPublic = rsa.setPuKey(publicPem.c_str());
    const KeyHandle newPrivate = rsa.setPiKey(privatePem.c_str());
    std::printf("reload %d\n", newPublic == 0 || newPrivate == 0
                                   ? 1
                                   : WrongResults(rsa, newPublic, newPrivate, "after reload"));
    std::fflush(stdout);
    // Ends with the DLL loaded and its keys alive.
    exiting = true;
    return 0;
}

int FailedAcquisition(const Library& rsa, const std::string& publicPem,
                      const std::string& privatePem) {
    int refused = 0;
    // No context yet, and none to be had.
    failing = 1000;
    refused += rsa.setPuKey(publicPem.c_str()) != 0;
    refused += rsa.setPiKey(privatePem.c_str()) != 0;
    failing = -1;
    const KeyHandle publicKey = rsa.setPuKey(publicPem.c_str());
    // The process's context exists now: a public key needs no acquisition, a private key
    // cannot have its own context.
    failing = 1000;
    const KeyHandle secondPublic = rsa.setPuKey(publicPem.c_str());
    refused += rsa.setPiKey(privatePem.c_str()) != 0;
    failing = -1;
    const KeyHandle privateKey = rsa.setPiKey(privatePem.c_str());
    std::printf("refused %d\n", refused);
    std::printf("public-while-failing %d\n", secondPublic != 0 ? 1 : 0);
    const int wrong = publicKey == 0 || privateKey == 0 || secondPublic == 0
                          ? 1
                          : WrongResults(rsa, publicKey, privateKey, "after a failure") +
                                WrongResults(rsa, secondPublic, privateKey, "and again");
    std::printf("after %d\n", wrong);
    std::printf("held %ld\n", held.load());
    rsa.freeKey(publicKey);
    rsa.freeKey(secondPublic);
    rsa.freeKey(privateKey);
    return 0;
}

int TwoKeys(const Library& rsa, char** paths) {
    std::string pems[4];
    for (int i = 0; i < 4; ++i) {
        if (!ReadText(paths[i], pems[i])) {
            return 2;
        }
    }
    const KeyHandle private1 = rsa.setPiKey(pems[0].c_str());
    const KeyHandle private2 = rsa.setPiKey(pems[2].c_str());
    const KeyHandle public1 = rsa.setPuKey(pems[1].c_str());
    const KeyHandle public2 = rsa.setPuKey(pems[3].c_str());
    if (private1 == 0 || private2 == 0 || public1 == 0 || public2 == 0) {
        std::fprintf(stderr, "qarvex_context_host: the keys do not import\n");
        return 2;
    }
    int wrong = 0;
    for (int round = 0; round < 2; ++round) {
        wrong += WrongResults(rsa, public1, private1, "first key", private2);
        wrong += WrongResults(rsa, public2, private2, "second key", private1);
    }
    // One key freed: the other signs as before.
    rsa.freeKey(private2);
    wrong += WrongResults(rsa, public1, private1, "first key alone");
    std::printf("wrong %d\n", wrong);
    rsa.freeKey(private1);
    rsa.freeKey(public1);
    rsa.freeKey(public2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: qarvex_context_host DLL COMMAND FILE...\n");
        return 2;
    }
    Library rsa;
    if (!Load(argv[1], rsa)) {
        return 2;
    }
    const std::string command = argv[2];
    if (command == "two-keys" && argc == 7) {
        return TwoKeys(rsa, argv + 3);
    }
    std::string publicPem;
    std::string privatePem;
    if (argc != 5 || !ReadText(argv[3], publicPem) || !ReadText(argv[4], privatePem)) {
        std::fprintf(stderr, "usage: qarvex_context_host DLL COMMAND PUB PRIV\n");
        return 2;
    }
    if (command == "threads") {
        return Threads(rsa, publicPem, privatePem);
    }
    if (command == "reload") {
        return Reload(argv[1], rsa, publicPem, privatePem);
    }
    if (command == "failed-acquisition") {
        return FailedAcquisition(rsa, publicPem, privatePem);
    }
    std::fprintf(stderr, "qarvex_context_host: unknown command %s\n", command.c_str());
    return 2;
}
