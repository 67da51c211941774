// Every exported function with each of its allocations failing in turn: the n-th allocation of
// the call fails, for n = 1, 2, ... until the call makes fewer than n allocations, once with
// only that allocation failing (a passing shortage) and once with it and every later one
// failing (memory has run out). Each answer must be the right one or the failure value, and
// the handle the call used must work normally right afterwards. Signatures and ciphertexts are
// checked by OpenSSL itself with the key's numbers, not by the library.
//
// Failures inside libcrypto's one-time initialisation are outside these tests: libcrypto keeps
// such a failure for the rest of the process. Every test starts after one unarmed round of
// each function has initialised it.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/test_files.h"
#include "common/test_fips.h"
#include "failing_allocator.h"
#include "qarvex.h"

namespace {

namespace fs = std::filesystem;
using qarvex::FolderNames;
using qarvex::faults::Mode;

constexpr const char* kText = "a text to sign and to encrypt";
// Key generation makes several hundred allocations; 512 bits keep each attempt cheap (2048
// under FIPS, which generates nothing smaller).
const int kGeneratedBits = qarvex::QuickGeneratedBits();

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

fs::path FreshFolder(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() /
                            ("qarvex-alloc-faults-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPtr ReadPem(const std::string& pem, bool isPrivate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    if (!bio) {
        return nullptr;
    }
    return PkeyPtr(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<unsigned char> FromBase64(const std::string& text) {
    std::vector<unsigned char> bytes(text.size());
    const int length = EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (length < 0 || text.size() % 4 != 0) {
        return {};
    }
    bytes.resize(std::size_t(length) - std::size_t(std::count(text.end() - 2, text.end(), '=')));
    return bytes;
}

// OpenSSL's own verdict on a Base64 PKCS #1 v1.5 SHA-256 signature of kText.
bool OpenSslVerifies(EVP_PKEY* publicKey, const std::string& base64, const char* text = kText) {
    const auto signature = FromBase64(base64);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && !signature.empty() &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(text),
                            std::string_view(text).size()) == 1;
}

// OpenSSL's own PKCS #1 v1.5 decryption of a Base64 ciphertext; empty on failure.
std::string OpenSslDecrypts(EVP_PKEY* privateKey, const std::string& base64) {
    const auto cipher = FromBase64(base64);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(privateKey, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (cipher.empty() || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher.data(), cipher.size()) != 1) {
        return {};
    }
    std::string plain(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         cipher.data(), cipher.size()) != 1) {
        return {};
    }
    plain.resize(length);
    return plain;
}

// The outcome of one armed call: the allocations it asked for and its result.
template <typename Result>
struct Armed {
    std::size_t allocations;
    Result result;
};

// Runs call with its failAt-th allocation failing. Text results are copied after disarming.
template <typename Call>
auto RunArmed(std::size_t failAt, Mode mode, Call&& call) {
    qarvex::faults::Arm(failAt, mode);
    auto result = call();
    const std::size_t allocations = qarvex::faults::Disarm();
    using Raw = decltype(result);
    if constexpr (std::is_same_v<Raw, const char*>) {
        return Armed<std::string>{allocations, std::string(result)};
    } else {
        return Armed<Raw>{allocations, result};
    }
}

// Calls visit(n) for n = 1, 1 + step, ... while the call still made at least n allocations
// (visit returns how many the call asked for); the number of failure points visited.
std::size_t ForEachFailurePoint(const std::function<std::size_t(std::size_t)>& visit,
                                std::size_t step = 1) {
    std::size_t n = 1;
    std::size_t visited = 0;
    while (visit(n) >= n) {
        n += step;
        ++visited;
    }
    return visited;
}

// Generation under FIPS: 2048 bits, some eight hundred allocations, each attempt some thirty
// times the work of 512 bits; every eighth failure point there (each one in the other runs,
// over the same library code).
const std::size_t kGeneratedStep = qarvex::FipsRun() ? 8 : 1;

const char* ModeName(Mode mode) {
    return mode == Mode::Once ? "once" : "from then on";
}

class AllocationFailures : public ::testing::TestWithParam<Mode> {
  protected:
    static void SetUpTestSuite() {
        // The quickest pair that signs and encrypts in this run: every private operation
        // repeats at each failure point and each position in the renewal cycle.
        const std::string fixture =
            std::string(QARVEX_TEST_DATA) + "/keys/" + qarvex::QuickFixture();
        publicPem = ReadFile(fixture + ".pub.pem");
        privatePem = ReadFile(fixture + ".pem");
        publicKey = ReadPem(publicPem, false).release();
        privateKey = ReadPem(privatePem, true).release();
        ASSERT_NE(publicKey, nullptr);
        ASSERT_NE(privateKey, nullptr);
        // One unarmed round of every function: libcrypto initialises itself on first use.
        const KeyHandle pubHandle = rsa_SetPuKey(publicPem.c_str());
        const KeyHandle privHandle = rsa_SetPiKey(privatePem.c_str());
        const std::string cipher = rsa_PuEnc(pubHandle, kText);
        ASSERT_STREQ(rsa_PiDec(privHandle, cipher.c_str()), kText);
        const std::string signature = rsa_Sign(privHandle, kText);
        ASSERT_EQ(rsa_Check(pubHandle, kText, signature.c_str()), 1);
        ASSERT_EQ(rsa_Free(pubHandle), 1);
        ASSERT_EQ(rsa_Free(privHandle), 1);
    }

    static void TearDownTestSuite() {
        EVP_PKEY_free(publicKey);
        EVP_PKEY_free(privateKey);
        publicKey = nullptr;
        privateKey = nullptr;
    }

    void SetUp() override {
        pubHandle_ = rsa_SetPuKey(publicPem.c_str());
        privHandle_ = rsa_SetPiKey(privatePem.c_str());
        ASSERT_NE(pubHandle_, 0u);
        ASSERT_NE(privHandle_, 0u);
    }

    void TearDown() override {
        EXPECT_EQ(rsa_Free(pubHandle_), 1);
        EXPECT_EQ(rsa_Free(privHandle_), 1);
    }

    // A fresh signature and a fresh ciphertext, made normally, are right.
    void ExpectHandlesWork(std::size_t n) {
        const std::string signature = rsa_Sign(privHandle_, kText);
        EXPECT_TRUE(OpenSslVerifies(publicKey, signature)) << "signing after failure point " << n;
        const std::string cipher = rsa_PuEnc(pubHandle_, kText);
        EXPECT_EQ(OpenSslDecrypts(privateKey, cipher), kText)
            << "encryption after failure point " << n;
    }

    // A key handle made under failure is 0 or a key that signs (private) or encrypts (public)
    // rightly; it is freed either way.
    static void ExpectImportedKeyRight(KeyHandle handle, bool isPrivate, std::size_t n) {
        if (handle == 0) {
            return;
        }
        if (isPrivate) {
            EXPECT_TRUE(OpenSslVerifies(publicKey, rsa_Sign(handle, kText))) << n;
            EXPECT_STREQ(rsa_PiDec(handle, rsa_PuEnc(handle, kText)), kText) << n;
        } else {
            EXPECT_EQ(OpenSslDecrypts(privateKey, rsa_PuEnc(handle, kText)), kText) << n;
        }
        EXPECT_EQ(rsa_Free(handle), 1) << n;
    }

    static std::string publicPem;
    static std::string privatePem;
    static EVP_PKEY* publicKey;
    static EVP_PKEY* privateKey;
    KeyHandle pubHandle_ = 0;
    KeyHandle privHandle_ = 0;
};
std::string AllocationFailures::publicPem;
std::string AllocationFailures::privatePem;
EVP_PKEY* AllocationFailures::publicKey = nullptr;
EVP_PKEY* AllocationFailures::privateKey = nullptr;

TEST_P(AllocationFailures, SetPuKeyGivesAWorkingKeyOrZero) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        const auto armed = RunArmed(n, GetParam(), [&] { return rsa_SetPuKey(publicPem.c_str()); });
        ExpectImportedKeyRight(armed.result, false, n);
        ExpectHandlesWork(n);
        return armed.allocations;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_SetPuKey (%s): %zu failure points\n", ModeName(GetParam()), points);
}

TEST_P(AllocationFailures, SetPiKeyGivesAWorkingKeyOrZero) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        const auto armed =
            RunArmed(n, GetParam(), [&] { return rsa_SetPiKey(privatePem.c_str()); });
        ExpectImportedKeyRight(armed.result, true, n);
        ExpectHandlesWork(n);
        return armed.allocations;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_SetPiKey (%s): %zu failure points\n", ModeName(GetParam()), points);
}

TEST_P(AllocationFailures, PuEncGivesTheCiphertextOrNothing) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        const auto armed = RunArmed(n, GetParam(), [&] { return rsa_PuEnc(pubHandle_, kText); });
        if (!armed.result.empty()) {
            EXPECT_EQ(OpenSslDecrypts(privateKey, armed.result), kText) << n;
        }
        ExpectHandlesWork(n);
        return armed.allocations;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_PuEnc (%s): %zu failure points\n", ModeName(GetParam()), points);
}

TEST_P(AllocationFailures, CheckGivesTheVerdictOrZero) {
    const std::string signature = rsa_Sign(privHandle_, kText);
    std::string forged = signature;
    forged[10] = forged[10] == 'A' ? 'B' : 'A';
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        const auto armed = RunArmed(
            n, GetParam(), [&] { return rsa_Check(pubHandle_, kText, signature.c_str()); });
        EXPECT_TRUE(armed.result == 0 || armed.result == 1) << n;
        const auto armedForged =
            RunArmed(n, GetParam(), [&] { return rsa_Check(pubHandle_, kText, forged.c_str()); });
        EXPECT_EQ(armedForged.result, 0) << n;
        EXPECT_EQ(rsa_Check(pubHandle_, kText, signature.c_str()), 1) << n;
        EXPECT_EQ(rsa_Check(privHandle_, kText, signature.c_str()), 1) << n;
        return std::max(armed.allocations, armedForged.allocations);
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_Check (%s): %zu failure points\n", ModeName(GetParam()), points);
}

TEST_P(AllocationFailures, FreeReleasesOrKeepsTheHandle) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        const KeyHandle handle = rsa_SetPiKey(privatePem.c_str());
        EXPECT_NE(handle, 0u);
        const auto armed = RunArmed(n, GetParam(), [&] { return rsa_Free(handle); });
        if (armed.result == 1) {
            EXPECT_EQ(rsa_Free(handle), 0) << n;
            EXPECT_STREQ(rsa_Sign(handle, kText), "") << n;
        } else {
            EXPECT_EQ(armed.result, 0) << n;
            EXPECT_TRUE(OpenSslVerifies(publicKey, rsa_Sign(handle, kText))) << n;
            EXPECT_EQ(rsa_Free(handle), 1) << n;
        }
        return armed.allocations;
    });
    std::printf("rsa_Free (%s): %zu failure points\n", ModeName(GetParam()), points);
}

// The private operations run again and again at every failure point, with a varying number of
// normal calls in between, so that the failing call comes at every position in the life of the
// key's cached libcrypto state (blinding is renewed every 32 uses): a failure must never leave
// that state wrong.
constexpr int kRoundsPerPoint = 3 * 33;

TEST_P(AllocationFailures, SignGivesARightSignatureOrNothingAndTheKeyStaysRight) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        std::size_t most = 0;
        for (int round = 0; round < kRoundsPerPoint; ++round) {
            const auto armed =
                RunArmed(n, GetParam(), [&] { return rsa_Sign(privHandle_, kText); });
            most = std::max(most, armed.allocations);
            if (!armed.result.empty()) {
                if (!OpenSslVerifies(publicKey, armed.result)) {
                    ADD_FAILURE() << "wrong signature at failure point " << n << ", round "
                                  << round;
                    return std::size_t{0};
                }
            }
            for (int normal = 0; normal < 1 + (round % 3 == 2); ++normal) {
                if (!OpenSslVerifies(publicKey, rsa_Sign(privHandle_, kText))) {
                    ADD_FAILURE() << "wrong signature after failure point " << n << ", round "
                                  << round;
                    return std::size_t{0};
                }
            }
        }
        EXPECT_STREQ(rsa_PiDec(privHandle_, rsa_PuEnc(pubHandle_, kText)), kText) << n;
        return most;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_Sign (%s): %zu failure points\n", ModeName(GetParam()), points);
}

TEST_P(AllocationFailures, PiDecGivesThePlaintextOrNothingAndTheKeyStaysRight) {
    const std::string cipher = rsa_PuEnc(pubHandle_, kText);
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        std::size_t most = 0;
        for (int round = 0; round < kRoundsPerPoint; ++round) {
            const auto armed =
                RunArmed(n, GetParam(), [&] { return rsa_PiDec(privHandle_, cipher.c_str()); });
            most = std::max(most, armed.allocations);
            if (!armed.result.empty()) {
                if (armed.result != kText) {
                    ADD_FAILURE() << "wrong plaintext at failure point " << n << ", round "
                                  << round;
                    return std::size_t{0};
                }
            }
            for (int normal = 0; normal < 1 + (round % 3 == 2); ++normal) {
                if (std::string(rsa_PiDec(privHandle_, cipher.c_str())) != kText) {
                    ADD_FAILURE() << "decryption fails after failure point " << n << ", round "
                                  << round;
                    return std::size_t{0};
                }
            }
        }
        EXPECT_TRUE(OpenSslVerifies(publicKey, rsa_Sign(privHandle_, kText))) << n;
        return most;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_PiDec (%s): %zu failure points\n", ModeName(GetParam()), points);
}

// Both files of a successful generation are whole and belong together.
void ExpectGeneratedPairRight(const fs::path& pub, const fs::path& priv, std::size_t n) {
    const std::string publicText = ReadFile(pub);
    const std::string privateText = ReadFile(priv);
    const PkeyPtr publicKey = ReadPem(publicText, false);
    ASSERT_NE(publicKey, nullptr) << n;
    const KeyHandle handle = rsa_SetPiKey(privateText.c_str());
    ASSERT_NE(handle, 0u) << n;
    EXPECT_TRUE(OpenSslVerifies(publicKey.get(), rsa_Sign(handle, kText))) << n;
    EXPECT_EQ(rsa_Free(handle), 1) << n;
}

TEST_P(AllocationFailures, GetKeyWritesAMatchingPairOrAnswersZero) {
    const fs::path folder = FreshFolder("getkey");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    const std::size_t points = ForEachFailurePoint(
        [&](std::size_t n) {
            const auto armed = RunArmed(n, GetParam(), [&] {
                return rsa_GetKey(kGeneratedBits, pub.c_str(), priv.c_str());
            });
            if (armed.result == 1) {
                ExpectGeneratedPairRight(pub, priv, n);
            } else {
                EXPECT_EQ(armed.result, 0) << n;
            }
            fs::remove(pub);
            fs::remove(priv);
            return armed.allocations;
        },
        kGeneratedStep);
    // And afterwards it generates normally.
    EXPECT_EQ(rsa_GetKey(kGeneratedBits, pub.c_str(), priv.c_str()), 1);
    ExpectGeneratedPairRight(pub, priv, points);
    fs::remove_all(folder);
    EXPECT_GT(points, 0u);
    std::printf("rsa_GetKey (%s): %zu failure points\n", ModeName(GetParam()), points);
}

// Both or neither: a generation that answers 0 leaves the folder as it found it, whether the
// paths were free or held files already; one that answers 1 replaced both.
TEST_P(AllocationFailures, FailedGetKeyLeavesNoFileBehind) {
    const fs::path folder = FreshFolder("both-or-neither");
    const fs::path pub = folder / "pub.pem";
    const fs::path priv = folder / "priv.pem";
    const std::string oldPublic = "old public file\n";
    const std::string oldPrivate = "old private file\n";
    const std::size_t points = ForEachFailurePoint(
        [&](std::size_t n) {
            std::size_t most = 0;
            for (const bool preexisting : {false, true}) {
                if (preexisting) {
                    WriteFile(pub, oldPublic);
                    WriteFile(priv, oldPrivate);
                }
                const auto before = FolderNames(folder);
                const auto armed = RunArmed(n, GetParam(), [&] {
                    return rsa_GetKey(kGeneratedBits, pub.c_str(), priv.c_str());
                });
                most = std::max(most, armed.allocations);
                if (armed.result == 1) {
                    ExpectGeneratedPairRight(pub, priv, n);
                } else {
                    EXPECT_EQ(FolderNames(folder), before) << "failure point " << n;
                    if (preexisting) {
                        EXPECT_EQ(ReadFile(pub), oldPublic) << "failure point " << n;
                        EXPECT_EQ(ReadFile(priv), oldPrivate) << "failure point " << n;
                    }
                }
                for (const auto& entry : fs::directory_iterator(folder)) {
                    fs::remove(entry.path());
                }
            }
            return most;
        },
        kGeneratedStep);
    fs::remove_all(folder);
    EXPECT_GT(points, 0u);
}

// A thread's first text result also makes the thread's result slots: any of its allocations
// failing, that one included, gives the right text or the empty one, and the thread's next call
// works. The thread's libcrypto error queue is made before the allocator is armed: libcrypto 4.0
// recurses without end when a thread's first allocation of its error queue fails (each failed
// allocation records an error, which needs that queue).
TEST_P(AllocationFailures, FirstResultOfANewThreadIsRightOrNothing) {
    const std::size_t points = ForEachFailurePoint([&](std::size_t n) {
        std::size_t allocations = 0;
        std::thread([&] {
            static_cast<void>(ERR_peek_error());
            const auto armed =
                RunArmed(n, GetParam(), [&] { return rsa_Sign(privHandle_, kText); });
            allocations = armed.allocations;
            EXPECT_TRUE(armed.result.empty() || OpenSslVerifies(publicKey, armed.result)) << n;
            EXPECT_TRUE(OpenSslVerifies(publicKey, rsa_Sign(privHandle_, kText))) << n;
        }).join();
        return allocations;
    });
    EXPECT_GT(points, 0u);
    std::printf("rsa_Sign on a new thread (%s): %zu failure points\n", ModeName(GetParam()),
                points);
}

INSTANTIATE_TEST_SUITE_P(Modes, AllocationFailures, ::testing::Values(Mode::Once, Mode::FromThenOn),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                             return std::string(param.param == Mode::Once ? "OneFails"
                                                                          : "AllFailFromThenOn");
                         });

}  // namespace

int main(int argc, char** argv) {
    // The allocator was replaced before libcrypto first allocated, or the counts mean nothing.
    if (!qarvex::faults::InstallForLibcrypto()) {
        std::fprintf(stderr, "libcrypto allocated before its allocator could be replaced\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
