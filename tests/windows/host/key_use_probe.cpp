// Runs the DLL's key operations (the core and the Windows platform layer, as qarvex.dll has them)
// and looks at what they keep on the key between calls:
//
//   qarvex_key_use_probe decryption-state KEY CIPHERTEXTS
//       KEY: a private key's PEM text. CIPHERTEXTS: a first line "valid BASE64 MESSAGE" (a
//       ciphertext of MESSAGE), then lines "CLASS BASE64" of ciphertexts that must not decrypt.
//       After each of them the valid one is decrypted again, and the key must be the same
//       CryptoAPI key in the same context, and no CryptoAPI object may have been made in
//       between (no context acquired, no key imported again). Prints "unchanged N" for the N
//       ciphertexts refused.
//   qarvex_key_use_probe one-key KEY
//       One key handle on eight threads. First the key's turns: while another use of the key
//       holds it, signing and verification go on, encryption and decryption wait. Then four
//       threads sign and verify and four encrypt and decrypt at once, every result checked.
//       Prints the number of wrong results.
//
// Exit status 0 when everything was as expected, 1 when not, 2 for a usage or file problem.
// The platform layer's header first: it includes windows.h and wincrypt.h after its own constants,
// whose names wincrypt.h defines as macros.
#include "platform/windows/crypto_handles.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "handles/key_handles.h"
#include "keyimport/key_import.h"
#include "ops/rsa_ops.h"

namespace {

using qarvex::AsBytes;
using qarvex::AsText;
using qarvex::ByteString;
using qarvex::KeyHandle;

bool ReadText(const char* path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "qarvex_key_use_probe: cannot read %s\n", path);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

KeyHandle ImportKey(const char* path) {
    std::string pem;
    if (!ReadText(path, pem)) {
        return 0;
    }
    const KeyHandle key = qarvex::ImportPrivateKey(AsBytes(pem));
    if (key == 0) {
        std::fprintf(stderr, "qarvex_key_use_probe: the key does not import\n");
    }
    return key;
}

// Everything the DLL keeps for one key handle between calls.
struct KeyState {
    qarvex::platform::ProviderHandle provider = 0;
    qarvex::platform::KeyRef key = 0;
    const void* keyObject = nullptr;
    HCRYPTKEY cryptoKey = 0;
    const void* contextObject = nullptr;
    HCRYPTPROV cryptoContext = 0;

    bool operator==(const KeyState&) const = default;
};

KeyState StateOf(KeyHandle handle) {
    KeyState state;
    if (qarvex::LookupKeyHandle(handle, state.provider, state.key)) {
        const auto object = qarvex::platform::windows::FindKey(state.key);
        if (object != nullptr) {
            state.keyObject = object.get();
            state.cryptoKey = object->handle;
            state.contextObject = object->context.get();
            state.cryptoContext = object->context->handle;
        }
    }
    return state;
}

// The number the next new CryptoAPI object gets: a hash made and destroyed at once.
qarvex::platform::HashRef NextObjectNumber(qarvex::platform::ProviderHandle provider) {
    qarvex::platform::HashRef hash = 0;
    if (!qarvex::platform::CreateHash(provider, CALG_SHA_256, 0, hash)) {
        return 0;
    }
    qarvex::platform::DestroyHash(hash);
    return hash;
}

int DecryptionState(const char* keyPath, const char* listPath) {
    const KeyHandle key = ImportKey(keyPath);
    std::ifstream list(listPath);
    std::string kind;
    std::string valid;
    std::string message;
    if (key == 0 || !list || !(list >> kind >> valid >> message) || kind != "valid") {
        std::fprintf(stderr, "qarvex_key_use_probe: no key or no valid ciphertext\n");
        return 2;
    }
    const auto decrypts = [&](const std::string& ciphertext) {
        const ByteString plaintext = qarvex::DecryptText(key, AsBytes(ciphertext));
        return std::string(AsText(plaintext));
    };
    int wrong = 0;
    if (decrypts(valid) != message) {
        std::fprintf(stderr, "the valid ciphertext does not decrypt\n");
        ++wrong;
    }
    const KeyState before = StateOf(key);
    const qarvex::platform::HashRef firstNumber = NextObjectNumber(before.provider);
    int refused = 0;
    for (std::string ciphertext; list >> kind >> ciphertext;) {
        if (!decrypts(ciphertext).empty()) {
            std::fprintf(stderr, "%s: decrypted\n", kind.c_str());
            ++wrong;
            continue;
        }
        ++refused;
        if (StateOf(key) != before) {
            std::fprintf(stderr, "%s: the key's CryptoAPI objects changed\n", kind.c_str());
            ++wrong;
        }
        if (decrypts(valid) != message) {
            std::fprintf(stderr, "%s: the valid ciphertext no longer decrypts\n", kind.c_str());
            ++wrong;
        }
    }
    const qarvex::platform::HashRef lastNumber = NextObjectNumber(before.provider);
    if (before.keyObject == nullptr || firstNumber == 0 || lastNumber != firstNumber + 1) {
        std::fprintf(stderr, "CryptoAPI objects were made between the decryptions\n");
        ++wrong;
    }
    qarvex::FreeKeyHandle(key);
    std::printf("unchanged %d\n", refused);
    return wrong == 0 && refused > 0 ? 0 : 1;
}

struct OneKey {
    KeyHandle key = 0;
    qarvex::platform::KeyRef ref = 0;
    ByteString signature;  // of kSigned: PKCS #1 v1.5 signatures are deterministic
    std::atomic<long> wrong{0};
};

constexpr std::string_view kSigned = "one key, eight threads";

bool SignsAndVerifies(OneKey& shared) {
    const ByteString signature = qarvex::SignText(shared.key, AsBytes(kSigned));
    return signature == shared.signature &&
           qarvex::VerifyText(shared.key, AsBytes(kSigned), shared.signature) == 1 &&
           qarvex::VerifyText(shared.key, AsBytes("One key, eight threads"), shared.signature) == 0;
}

bool EncryptsAndDecrypts(OneKey& shared, const std::string& message) {
    const ByteString ciphertext = qarvex::EncryptText(shared.key, AsBytes(message));
    return !ciphertext.empty() && AsText(qarvex::DecryptText(shared.key, ciphertext)) == message;
}

struct Use {
    OneKey* shared;
    std::span<std::uint8_t> buffer;
    std::atomic<bool>* done;
    bool decrypt;
};

// One platform encryption or decryption, which must take its turn on the key.
DWORD WINAPI UseTheKey(LPVOID argument) {
    const Use& use = *static_cast<Use*>(argument);
    std::uint32_t length = use.decrypt ? 0 : 5;
    std::memcpy(use.buffer.data(), "turns", 5);
    if (use.decrypt) {
        qarvex::platform::Decrypt(use.shared->ref, true, 0, use.buffer, length);
    } else {
        qarvex::platform::Encrypt(use.shared->ref, true, 0, use.buffer, length);
    }
    use.done->store(true);
    return 0;
}

struct Signer {
    OneKey* shared;
    std::atomic<long>* wrong;
};

DWORD WINAPI SignAFewTimes(LPVOID argument) {
    const Signer& signer = *static_cast<Signer*>(argument);
    for (int round = 0; round < 4; ++round) {
        if (!SignsAndVerifies(*signer.shared)) {
            ++*signer.wrong;
        }
    }
    return 0;
}

// While the test holds the key's lock, as a running decryption would: signing and verification
// on other threads finish, and a platform encryption and decryption have not begun.
int KeyTurns(OneKey& shared) {
    const auto object = qarvex::platform::windows::FindKey(shared.ref);
    if (object == nullptr) {
        return 2;
    }
    std::array<std::uint8_t, 512> encryptBuffer{};
    std::array<std::uint8_t, 512> decryptBuffer{};
    std::atomic<bool> encrypted{false};
    std::atomic<bool> decrypted{false};
    std::atomic<long> signedWrong{0};
    HANDLE waiting[2] = {};
    std::vector<HANDLE> signers;
    {
        const std::lock_guard hold(object->use);
        Use uses[2] = {{&shared, encryptBuffer, &encrypted, false},
                       {&shared, decryptBuffer, &decrypted, true}};
        for (int i = 0; i < 2; ++i) {
            waiting[i] = CreateThread(nullptr, 0, UseTheKey, &uses[i], 0, nullptr);
        }
        Signer signer{&shared, &signedWrong};
        for (int i = 0; i < 4; ++i) {
            signers.push_back(CreateThread(nullptr, 0, SignAFewTimes, &signer, 0, nullptr));
        }
        for (const HANDLE thread : {waiting[0], waiting[1]}) {
            if (thread == nullptr) {
                std::fprintf(stderr, "qarvex_key_use_probe: cannot start a thread\n");
                ExitProcess(2);
            }
        }
        for (const HANDLE thread : signers) {
            if (thread == nullptr) {
                std::fprintf(stderr, "qarvex_key_use_probe: cannot start a thread\n");
                ExitProcess(2);
            }
        }
        // Only a guard against a hang: signing that waited for the lock would never finish.
        if (WaitForMultipleObjects(static_cast<DWORD>(signers.size()), signers.data(), TRUE,
                                   300000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "signing or verification waited for the key's lock\n");
            std::fflush(stderr);
            ExitProcess(1);
        }
        if (encrypted.load() || decrypted.load()) {
            std::fprintf(stderr, "an encryption or decryption ran beside another use\n");
            ++shared.wrong;
        }
        if (signedWrong.load() != 0) {
            std::fprintf(stderr, "%ld wrong signatures or verifications\n", signedWrong.load());
            shared.wrong += signedWrong.load();
        }
    }
    WaitForMultipleObjects(2, waiting, TRUE, INFINITE);
    for (const HANDLE thread : signers) {
        CloseHandle(thread);
    }
    CloseHandle(waiting[0]);
    CloseHandle(waiting[1]);
    return encrypted.load() && decrypted.load() ? 0 : 1;
}

// Even threads sign and verify, odd ones encrypt and decrypt a text of their own.
struct Worker {
    OneKey* shared;
    int index;
};

DWORD WINAPI Work(LPVOID argument) {
    const Worker& worker = *static_cast<Worker*>(argument);
    for (int round = 0; round < 12; ++round) {
        const std::string message =
            "thread " + std::to_string(worker.index) + " round " + std::to_string(round);
        const bool right = worker.index % 2 == 0 ? SignsAndVerifies(*worker.shared)
                                                 : EncryptsAndDecrypts(*worker.shared, message);
        if (!right) {
            ++worker.shared->wrong;
        }
    }
    return 0;
}

int OneKeyOnEightThreads(const char* keyPath) {
    OneKey shared;
    shared.key = ImportKey(keyPath);
    qarvex::platform::ProviderHandle provider = 0;
    if (shared.key == 0 || !qarvex::LookupKeyHandle(shared.key, provider, shared.ref)) {
        return 2;
    }
    shared.signature = qarvex::SignText(shared.key, AsBytes(kSigned));
    if (shared.signature.empty()) {
        std::fprintf(stderr, "qarvex_key_use_probe: the key does not sign\n");
        return 2;
    }
    const int turns = KeyTurns(shared);
    if (turns == 2) {
        return 2;
    }

    std::vector<Worker> workers;
    for (int i = 0; i < 8; ++i) {
        workers.push_back({&shared, i});
    }
    std::vector<HANDLE> threads;
    for (Worker& worker : workers) {
        threads.push_back(CreateThread(nullptr, 0, Work, &worker, 0, nullptr));
        if (threads.back() == nullptr) {
            return 2;
        }
    }
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (const HANDLE thread : threads) {
        CloseHandle(thread);
    }
    qarvex::FreeKeyHandle(shared.key);
    std::printf("%ld\n", shared.wrong.load());
    return shared.wrong.load() == 0 && turns == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "decryption-state") == 0) {
        return DecryptionState(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "one-key") == 0) {
        return OneKeyOnEightThreads(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: qarvex_key_use_probe decryption-state KEY CIPHERTEXTS\n"
                 "       qarvex_key_use_probe one-key KEY\n");
    return 2;
}
