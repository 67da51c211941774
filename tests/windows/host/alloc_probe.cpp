// Every exported function of the Windows build with each of the library's own allocations
// failing in turn: the exports and the core are linked into this program, whose replaced
// operator new fails the n-th allocation of a call, for n = 1, 2, ... until the call makes fewer
// than n, once alone and once with every later one failing too. The CryptoAPI's own allocations
// happen inside the provider (Wine's rsaenh) and are not reached.
//
//   qarvex_alloc_probe PUBLIC PRIVATE FOLDER
//
// PUBLIC and PRIVATE are PEM files of one key pair; rsa_GetKey writes into FOLDER.
//
// Each answer must be the right one or the failure value, and the handles must work normally
// after every failure point. Prints the failure points per function; exit status 0 when every
// check held, 1 otherwise, 2 when the probe could not start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "failing_allocator.h"
#include "qarvex.h"

namespace {

using qarvex::faults::Mode;

constexpr const char* kText = "a text to sign and to encrypt";
int failures = 0;

// Every failed check is counted, but only the first 20 are printed, so one broken function cannot
// bury the rest. main prints the total and chooses the exit status from it.
void Fail(const char* function, Mode mode, std::size_t n, const char* what) {
    ++failures;
    if (failures <= 20) {
        std::printf("FAIL %s (%s), failure point %zu: %s\n", function,
                    mode == Mode::Once ? "once" : "from then on", n, what);
    }
}

// A missing or unreadable file gives an empty string, which then fails to import as a key.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs call with the n-th allocation failing; the allocations the call asked for.
template <typename Call>
std::size_t Armed(std::size_t n, Mode mode, Call&& call) {
    // Disarming right after the call lets the checks that follow allocate normally.
    qarvex::faults::Arm(n, mode);
    call();
    return qarvex::faults::Disarm();
}

// Each call runs once per failure point, starting at n = 1. The loop stops at the first n past the
// call's own count. For example, a call making 3 allocations is visited with n = 1, 2, 3 and 4 and
// reports 3 points. The visit at n = 4 is a run in which nothing fails, so the normal path is
// checked too.
std::size_t ForEachFailurePoint(const std::function<std::size_t(std::size_t)>& visit) {
    std::size_t n = 1;
    while (visit(n) >= n) {
        ++n;
    }
    return n - 1;
}

// The PEM text is kept so that imports can be repeated under failure. pub and priv are imported
// once in main and must keep working through every failure point of both modes.
struct Keys {
    std::string publicPem;
    std::string privatePem;
    KeyHandle pub = 0;
    KeyHandle priv = 0;
};

bool Verifies(const Keys& keys, const std::string& signature) {
    // An empty signature is the failure answer, so it never counts as verifying.
    return !signature.empty() && rsa_Check(keys.pub, kText, signature.c_str()) == 1;
}

// Runs unarmed after each failure point. It makes a full sign-and-verify and encrypt-and-decrypt
// round trip with the long-lived handles, so a failure that left shared state broken shows up
// here.
bool HandlesWork(const Keys& keys) {
    const std::string signature = rsa_Sign(keys.priv, kText);
    const std::string cipher = rsa_PuEnc(keys.pub, kText);
    return Verifies(keys, signature) &&
           std::strcmp(rsa_PiDec(keys.priv, cipher.c_str()), kText) == 0;
}

// A key made under failure is 0 or one that works; it is freed either way.
bool ImportedKeyRight(const Keys& keys, KeyHandle handle, bool isPrivate) {
    // 0 is the accepted failure answer of an import.
    if (handle == 0) {
        return true;
    }
    bool right = false;
    // A private key is judged by verifying its signature with the known public key. A public key
    // is judged by decrypting its ciphertext with the known private key.
    if (isPrivate) {
        right = Verifies(keys, rsa_Sign(handle, kText));
    } else {
        const std::string cipher = rsa_PuEnc(handle, kText);
        right = std::strcmp(rsa_PiDec(keys.priv, cipher.c_str()), kText) == 0;
    }
    // The handle is freed whether or not it worked, and rsa_Free must report 1 for it.
    return rsa_Free(handle) == 1 && right;
}

void Report(const char* function, Mode mode, std::size_t points) {
    std::printf("%s (%s): %zu failure points\n", function,
                mode == Mode::Once ? "once" : "from then on", points);
}

void Probe(const Keys& keys, Mode mode, const std::string& folder) {
    // Made unarmed, before any failure point, as inputs for the rsa_Check and rsa_PiDec probes.
    const std::string signature = rsa_Sign(keys.priv, kText);
    const std::string cipher = rsa_PuEnc(keys.pub, kText);
    std::string forged = signature;
    // Switches the character at index 10 between 'A' and 'B', so forged always differs from the
    // real signature in one place.
    forged[10] = forged[10] == 'A' ? 'B' : 'A';

    Report("rsa_SetPuKey", mode, ForEachFailurePoint([&](std::size_t n) {
               KeyHandle handle = 0;
               const auto count =
                   Armed(n, mode, [&] { handle = rsa_SetPuKey(keys.publicPem.c_str()); });
               if (!ImportedKeyRight(keys, handle, false) || !HandlesWork(keys)) {
                   Fail("rsa_SetPuKey", mode, n, "wrong key or handles broken");
               }
               return count;
           }));
    Report("rsa_SetPiKey", mode, ForEachFailurePoint([&](std::size_t n) {
               KeyHandle handle = 0;
               const auto count =
                   Armed(n, mode, [&] { handle = rsa_SetPiKey(keys.privatePem.c_str()); });
               if (!ImportedKeyRight(keys, handle, true) || !HandlesWork(keys)) {
                   Fail("rsa_SetPiKey", mode, n, "wrong key or handles broken");
               }
               return count;
           }));
    Report(
        "rsa_PuEnc", mode, ForEachFailurePoint([&](std::size_t n) {
            const char* result = nullptr;
            const auto count = Armed(n, mode, [&] { result = rsa_PuEnc(keys.pub, kText); });
            // A result that is empty is the failure answer and passes. Any other result must be
            // exactly right.
            const std::string armed = result;
            // The ciphertext is compared by decrypting it rather than against cipher, because an
            // RSA ciphertext that is accepted here differs from call to call.
            if ((!armed.empty() && std::strcmp(rsa_PiDec(keys.priv, armed.c_str()), kText) != 0) ||
                !HandlesWork(keys)) {
                Fail("rsa_PuEnc", mode, n, "wrong ciphertext or handles broken");
            }
            return count;
        }));
    Report("rsa_PiDec", mode, ForEachFailurePoint([&](std::size_t n) {
               const char* result = nullptr;
               const auto count =
                   Armed(n, mode, [&] { result = rsa_PiDec(keys.priv, cipher.c_str()); });
               const std::string armed = result;
               if ((!armed.empty() && armed != kText) || !HandlesWork(keys)) {
                   Fail("rsa_PiDec", mode, n, "wrong plaintext or handles broken");
               }
               return count;
           }));
    Report("rsa_Sign", mode, ForEachFailurePoint([&](std::size_t n) {
               const char* result = nullptr;
               const auto count = Armed(n, mode, [&] { result = rsa_Sign(keys.priv, kText); });
               const std::string armed = result;
               if ((!armed.empty() && !Verifies(keys, armed)) || !HandlesWork(keys)) {
                   Fail("rsa_Sign", mode, n, "wrong signature or handles broken");
               }
               return count;
           }));
    Report("rsa_Check", mode, ForEachFailurePoint([&](std::size_t n) {
               std::int32_t valid = -1;
               std::int32_t invalid = -1;
               const auto count =
                   Armed(n, mode, [&] { valid = rsa_Check(keys.pub, kText, signature.c_str()); });
               const auto forgedCount =
                   Armed(n, mode, [&] { invalid = rsa_Check(keys.pub, kText, forged.c_str()); });
               // A valid signature may be refused under failure, so valid can be 0 or 1. The
               // forged one must give 0 at every failure point: a failed allocation must never
               // turn a forgery into an acceptance.
               if ((valid != 0 && valid != 1) || invalid != 0 || !Verifies(keys, signature)) {
                   Fail("rsa_Check", mode, n, "wrong verdict or handle broken");
               }
               // Both calls are armed with the same n. Returning the larger count keeps the loop
               // going until neither call reaches n.
               return count > forgedCount ? count : forgedCount;
           }));
    Report("rsa_Free", mode, ForEachFailurePoint([&](std::size_t n) {
               // A fresh key is imported, unarmed, at each point, because a successful free
               // consumes it.
               const KeyHandle handle = rsa_SetPiKey(keys.privatePem.c_str());
               std::int32_t freed = -1;
               const auto count = Armed(n, mode, [&] { freed = rsa_Free(handle); });
               // If the free reported 1, a second free must report 0. If it reported 0, the handle
               // must still sign and then free with 1. Any other answer is wrong.
               const bool right = freed == 1
                                      ? rsa_Free(handle) == 0
                                      : freed == 0 && Verifies(keys, rsa_Sign(handle, kText)) &&
                                            rsa_Free(handle) == 1;
               if (handle == 0 || !right) {
                   Fail("rsa_Free", mode, n, "handle neither released nor kept");
               }
               return count;
           }));
    // The paths use a backslash because the files are written on Windows.
    const std::string pub = folder + "\\alloc_probe_generated.pub.pem";
    const std::string priv = folder + "\\alloc_probe_generated.pem";
    Report("rsa_GetKey", mode, ForEachFailurePoint([&](std::size_t n) {
               std::int32_t written = -1;
               const auto count =
                   Armed(n, mode, [&] { written = rsa_GetKey(512, pub.c_str(), priv.c_str()); });
               // 0 is the accepted failure answer. 1 must leave files that import as a matching
               // pair.
               bool right = written == 0;
               if (written == 1) {
                   const KeyHandle pubHandle = rsa_SetPuKey(ReadFile(pub).c_str());
                   const KeyHandle privHandle = rsa_SetPiKey(ReadFile(priv).c_str());
                   const std::string made = rsa_Sign(privHandle, kText);
                   right = rsa_Check(pubHandle, kText, made.c_str()) == 1;
                   rsa_Free(pubHandle);
                   rsa_Free(privHandle);
               }
               // Both files are removed at every point, so a later point cannot read a pair left
               // by an earlier one.
               std::remove(pub.c_str());
               std::remove(priv.c_str());
               if (!right) {
                   Fail("rsa_GetKey", mode, n, "neither a matching pair nor 0");
               }
               return count;
           }));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qarvex_alloc_probe PUBLIC PRIVATE FOLDER\n");
        return 2;
    }
    const std::string folder = argv[3];
    Keys keys;
    keys.publicPem = ReadFile(argv[1]);
    keys.privatePem = ReadFile(argv[2]);
    keys.pub = rsa_SetPuKey(keys.publicPem.c_str());
    keys.priv = rsa_SetPiKey(keys.privatePem.c_str());
    // The keys must work with no failures armed. Otherwise every check would fail for an unrelated
    // reason, so the probe stops with status 2.
    if (keys.pub == 0 || keys.priv == 0 || !HandlesWork(keys)) {
        std::fprintf(stderr, "qarvex_alloc_probe: the keys do not work without failures\n");
        return 2;
    }
    // Each mode runs the full probe with the same long-lived handles. Once fails only the n-th
    // allocation; FromThenOn fails it and every later one.
    for (const Mode mode : {Mode::Once, Mode::FromThenOn}) {
        Probe(keys, mode, folder);
    }
    rsa_Free(keys.pub);
    rsa_Free(keys.priv);
    std::printf("%d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
