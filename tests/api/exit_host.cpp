// A host that keeps using the library while the process exits, as hosts do that free their
// keys from an exit handler or from the destructor of a global object:
//
//   qarvex_exit_host LIBRARY PUBLIC_PEM PRIVATE_PEM
//
// The exit handler and the global object are both made before the library is loaded, so both
// run after every static object and exit handler of the library (and of libcrypto) has run.
// There each frees a key imported in main, then imports, encrypts, decrypts, signs, checks
// and frees again: every call must behave as at any other time. Run under valgrind and the
// sanitizers, a read of memory released at exit shows as an error. Exit status 0 when every
// call answered as expected, 1 otherwise, 2 for a usage or loading problem.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using KeyHandle = std::uint32_t;

struct Library {
    KeyHandle (*setPuKey)(const char*);
    KeyHandle (*setPiKey)(const char*);
    const char* (*puEnc)(KeyHandle, const char*);
    const char* (*piDec)(KeyHandle, const char*);
    const char* (*sign)(KeyHandle, const char*);
    std::int32_t (*check)(KeyHandle, const char*, const char*);
    std::int32_t (*freeKey)(KeyHandle);
};

Library rsa{};
// Plain arrays, not std::string: they must outlive every destructor that runs at exit.
char* publicPem = nullptr;
char* privatePem = nullptr;
KeyHandle keptForExitHandler = 0;
KeyHandle keptForDestructor = 0;

void Expect(bool condition, const char* when, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "qarvex_exit_host: in %s, expected %s\n", when, what);
        std::fflush(stderr);
        _exit(1);
    }
}

// Every function once, with keys imported for the purpose and freed again.
void UseEverything(const char* when) {
    const KeyHandle pub = rsa.setPuKey(publicPem);
    const KeyHandle priv = rsa.setPiKey(privatePem);
    Expect(pub != 0 && priv != 0, when, "both keys to import");
    const std::string ciphertext = rsa.puEnc(pub, "during exit");
    Expect(!ciphertext.empty(), when, "rsa_PuEnc to encrypt");
    Expect(std::strcmp(rsa.piDec(priv, ciphertext.c_str()), "during exit") == 0, when,
           "rsa_PiDec to decrypt");
    const std::string signature = rsa.sign(priv, "during exit");
    Expect(rsa.check(pub, "during exit", signature.c_str()) == 1, when, "rsa_Check to verify");
    Expect(rsa.check(pub, "during Exit", signature.c_str()) == 0, when,
           "rsa_Check to refuse a changed text");
    Expect(rsa.freeKey(pub) == 1 && rsa.freeKey(priv) == 1, when, "rsa_Free to free both keys");
    Expect(rsa.freeKey(pub) == 0, when, "a second rsa_Free to give 0");
    Expect(rsa.puEnc(pub, "x")[0] == '\0', when, "a freed handle not to encrypt");
}

void FreeAndUse(KeyHandle& kept, const char* when) {
    Expect(rsa.freeKey(kept) == 1, when, "rsa_Free of a key imported in main to give 1");
    Expect(rsa.freeKey(kept) == 0, when, "a second rsa_Free of it to give 0");
    kept = 0;
    UseEverything(when);
}

void ExitHandler() {
    FreeAndUse(keptForExitHandler, "an exit handler");
}

// Constructed before main, so destroyed after everything registered later.
struct GlobalUser {
    GlobalUser() = default;
    GlobalUser(const GlobalUser&) = delete;
    GlobalUser& operator=(const GlobalUser&) = delete;
    ~GlobalUser() {
        if (rsa.freeKey != nullptr) {
            Expect(keptForExitHandler == 0, "a global object's destructor",
                   "the exit handler to have run before");
            FreeAndUse(keptForDestructor, "a global object's destructor");
            std::free(publicPem);
            std::free(privatePem);
            std::printf("calls during exit: all as expected\n");
            std::fflush(stdout);
        }
    }
} globalUser;

char* ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qarvex_exit_host LIBRARY PUBLIC_PEM PRIVATE_PEM\n");
        return 2;
    }
    // Registered before the library is loaded: it runs after the library's own exit work.
    if (std::atexit(ExitHandler) != 0) {
        return 2;
    }
    publicPem = ReadText(argv[2]);
    privatePem = ReadText(argv[3]);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (publicPem == nullptr || privatePem == nullptr || library == nullptr) {
        std::fprintf(stderr, "qarvex_exit_host: cannot read the keys or load %s\n", argv[1]);
        return 2;
    }
    Library found{};
    if (!Resolve(library, "rsa_SetPuKey", found.setPuKey) ||
        !Resolve(library, "rsa_SetPiKey", found.setPiKey) ||
        !Resolve(library, "rsa_PuEnc", found.puEnc) ||
        !Resolve(library, "rsa_PiDec", found.piDec) || !Resolve(library, "rsa_Sign", found.sign) ||
        !Resolve(library, "rsa_Check", found.check) ||
        !Resolve(library, "rsa_Free", found.freeKey)) {
        std::fprintf(stderr, "qarvex_exit_host: a function is missing\n");
        return 2;
    }
    rsa = found;
    UseEverything("main");
    keptForExitHandler = rsa.setPiKey(privatePem);
    keptForDestructor = rsa.setPuKey(publicPem);
    Expect(keptForExitHandler != 0 && keptForDestructor != 0, "main", "both keys to import");
    // A result still held in a retained slot when the library's exit work runs.
    Expect(rsa.sign(keptForExitHandler, "held")[0] != '\0', "main", "rsa_Sign to sign");
    return 0;
}
