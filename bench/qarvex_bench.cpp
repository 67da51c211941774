// Every export of qarvex beside raw OpenSSL doing the same job, on the same keys and texts.
//
// Names are "<operation>/<implementation>/<bits>". The implementations:
//   qarvex       the exported function, as a host calls it
//   openssl      OpenSSL's fastest path for the same operation: EVP with a context reused
//                across calls, SHA-256 through a reused digest context, Base64 by EVP
//   openssl_*    the imports by each raw path (raw_imports.h): the private ones do the same
//                consistency checks as the library
//   openssl_pem  OpenSSL's own PEM loader (its decoders), for the imports only
// --throughput=FILE runs the thread throughput rows instead (bench/throughput.h) and writes
// them to FILE; --throughput_rounds=N, --throughput_seconds=S and --throughput_threads=1,8
// change the rounds, the time of each measurement and the thread counts.
// Keys are read from the folder given by --keys=DIR (rsaBITS.pem, PKCS #1, and rsaBITS.pub.pem,
// SubjectPublicKeyInfo); missing ones are generated there, so other peers can use the same.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handles/key_handles.h"
#include "keyimport/key_import.h"
#include "ops/rsa_ops.h"
#include "qarvex.h"
#include "raw_imports.h"
#include "raw_ops.h"
#include "throughput.h"

namespace {

namespace fs = std::filesystem;
using namespace rawssl;

// Key sizes in bits. Key loading, every registration loop and the instruction counts walk this
// list, so a size added here gets its key pair generated on the first run and its rows everywhere.
constexpr int kSizes[] = {1024, 2048, 3072, 4096};
// A host's typical short text: fits one block of the smallest key.
constexpr std::string_view kText = "Transfer 1250.00 to account 4711-0815, reference Q-2026-12-14.";
// Imports are timed in batches; the handles are freed with the clock stopped.
constexpr std::size_t kBatch = 512;

// The texts of one key size, filled once by LoadKeys and then only read. Benchmarks reach them
// through a pointer into the map, and the openssl rows compare their own output with the
// qarvex-made ciphertext and signature.
struct KeyTexts {
    std::string publicPem;
    std::string privatePem;
    std::string ciphertext;  // Base64, made by qarvex from kText
    std::string signature;   // Base64, made by qarvex over kText
};

// A function-local static, so the map exists on first use from any function. Pointers to its
// entries stay valid because std::map never moves its nodes on insertion and nothing here erases
// them.
std::map<int, KeyTexts>& Keys() {
    static std::map<int, KeyTexts> keys;
    return keys;
}

// Streams the whole file in binary mode. A file that cannot be opened yields an empty string
// rather than an exception.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// trunc replaces any earlier contents. The stream state is checked after writing, so both a failed
// open and a failed write throw with the path.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// BIO_get_mem_data points data at the memory BIO's own buffer without copying. The bytes are
// copied into the returned string, which stays valid after the BIO is freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Writes the private key as traditional PEM (PKCS #1) and the public key as SubjectPublicKeyInfo,
// the two formats LoadKeys reads back. Both files are unencrypted because no cipher or password is
// given.
void GenerateKeyFiles(int bits, const fs::path& privatePath, const fs::path& publicPath) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    // If generation or either PEM encoding fails, it throws before anything is written, so neither
    // file of the pair is touched.
    if (key == nullptr || priv == nullptr || pub == nullptr ||
        PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_PUBKEY(pub, key) != 1) {
        throw std::runtime_error("key generation failed");
    }
    WriteFile(privatePath, BioText(priv));
    WriteFile(publicPath, BioText(pub));
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
}

// For each size, this reuses the key pair on disk or makes a new one, stores both PEM texts, then
// imports them through qarvex. It makes the reference ciphertext and signature and checks the
// round trip before any benchmark is registered. Any failure throws, and main then exits with
// status 1.
void LoadKeys(const fs::path& folder) {
    fs::create_directories(folder);
    for (const int bits : kSizes) {
        const fs::path privatePath = folder / ("rsa" + std::to_string(bits) + ".pem");
        const fs::path publicPath = folder / ("rsa" + std::to_string(bits) + ".pub.pem");
        // If either file is missing, both are regenerated, so a leftover half of a pair never
        // meets a new other half.
        if (!fs::exists(privatePath) || !fs::exists(publicPath)) {
            GenerateKeyFiles(bits, privatePath, publicPath);
        }
        // operator[] creates this size's entry on first use.
        KeyTexts& texts = Keys()[bits];
        texts.publicPem = ReadFile(publicPath);
        texts.privatePem = ReadFile(privatePath);
        // A handle of 0 is taken as the export refusing the key.
        const KeyHandle pub = rsa_SetPuKey(texts.publicPem.c_str());
        const KeyHandle priv = rsa_SetPiKey(texts.privatePem.c_str());
        if (pub == 0 || priv == 0) {
            throw std::runtime_error("qarvex refuses the key of " + std::to_string(bits) + " bits");
        }
        // std::string(kText) gives a NUL-terminated copy for c_str, since a string_view's data
        // need not end in NUL. The results are stored into std::string members before the handles
        // are freed.
        texts.ciphertext = rsa_PuEnc(pub, std::string(kText).c_str());
        texts.signature = rsa_Sign(priv, std::string(kText).c_str());
        // The round trip needs both checks: decrypting the new ciphertext must give back kText,
        // and the signature must verify with result 1.
        if (std::string_view(rsa_PiDec(priv, texts.ciphertext.c_str())) != kText ||
            rsa_Check(pub, std::string(kText).c_str(), texts.signature.c_str()) != 1) {
            throw std::runtime_error("round trip failed at " + std::to_string(bits) + " bits");
        }
        // Only the texts are kept. Every benchmark imports its own handles from them.
        rsa_Free(pub);
        rsa_Free(priv);
    }
}

// ---- Imports ----------------------------------------------------------------------------

// The raw imports measured beside the library's. Each name is "openssl_<path>"; the report
// compares qarvex with the cheapest same-work path that is not deprecated (see raw_imports.h).
struct RawImport {
    // Used as the implementation part of the row name, e.g. "private_import/openssl_d2i/2048".
    const char* name;
    // Takes the PEM text and returns a new key. Every caller here releases it with EVP_PKEY_free.
    EVP_PKEY* (*import)(std::string_view pem);
};
// The public side has two raw paths and the private side three. The deprecated one is
// PrivateByDeprecatedChecked, built through RSA_set0_* in raw_deprecated.cpp.
constexpr RawImport kRawPublicImports[] = {
    {"openssl_d2i", rawssl::PublicByD2i},
    {"openssl_fromdata", rawssl::PublicByFromdata},
};
constexpr RawImport kRawPrivateImports[] = {
    {"openssl_d2i", rawssl::PrivateByD2iChecked},
    {"openssl_fromdata", rawssl::PrivateByFromdataChecked},
    {"openssl_deprecated", rawssl::PrivateByDeprecatedChecked},
};

// Only the imports are timed. Handles collect in live, and every kBatch imports they are released
// with the clock paused, so freeing costs no time and at most 512 keys are alive. Example: 1300
// iterations give two paused releases of 512, then the last 276 are freed after the loop ends,
// also untimed. Handle is given explicitly because it cannot be deduced from the lambdas.
template <typename Handle, typename Import, typename Release>
void TimedImports(benchmark::State& state, Import import, Release release) {
    std::vector<Handle> live;
    live.reserve(kBatch);
    for (auto _ : state) {
        live.push_back(import());
        if (live.size() == kBatch) {
            state.PauseTiming();
            for (Handle h : live) {
                release(h);
            }
            live.clear();
            state.ResumeTiming();
        }
    }
    for (Handle h : live) {
        release(h);
    }
}

// One side of a key pair as the import benchmarks see it: qarvex's import, the raw paths doing
// the same work, and OpenSSL's PEM loader.
struct ImportSide {
    // The row-name prefix before "/".
    const char* name;
    // A pointer to member picking publicPem or privatePem, so one loop serves both sides.
    std::string KeyTexts::*pem;
    // The qarvex export for this side: rsa_SetPuKey or rsa_SetPiKey.
    KeyHandle (*qarvex)(const char*);
    // A view of the raw-path table for this side.
    std::span<const RawImport> raw;
    // The signature shared by PEM_read_bio_PUBKEY and PEM_read_bio_PrivateKey, so either fits
    // here.
    EVP_PKEY* (*pemLoader)(BIO*, EVP_PKEY**, pem_password_cb*, void*);
};

// For one size, this registers for each side the qarvex import, each raw path and OpenSSL's PEM
// loader, all importing the same PEM text.
void RegisterImports(int bits) {
    const std::string suffix = "/" + std::to_string(bits);
    // A pointer to the map entry rather than a copy. It is captured by value into the lambdas,
    // which run after this function returns.
    const KeyTexts* texts = &Keys().at(bits);
    // The array is local, but [=] copies the referenced ImportSide into each lambda, so the array
    // may go out of scope once registration is done.
    const ImportSide sides[] = {
        {"public_import", &KeyTexts::publicPem, rsa_SetPuKey, kRawPublicImports,
         PEM_read_bio_PUBKEY},
        {"private_import", &KeyTexts::privatePem, rsa_SetPiKey, kRawPrivateImports,
         PEM_read_bio_PrivateKey},
    };
    for (const ImportSide& side : sides) {
        // Points into the static map, so the lambdas can keep it beyond this call.
        const std::string* pem = &(texts->*side.pem);
        const std::string prefix = std::string(side.name) + "/";
        // The name string is a temporary; RegisterBenchmark keeps its own copy.
        benchmark::RegisterBenchmark(
            (prefix + "qarvex" + suffix).c_str(), [=](benchmark::State& s) {
                // The inner [&] lambdas refer to the outer lambda's captured copies, which live as
                // long as the registered benchmark.
                TimedImports<KeyHandle>(
                    s, [&] { return side.qarvex(pem->c_str()); }, [](KeyHandle h) { rsa_Free(h); });
            });
        for (const RawImport& raw : side.raw) {
            benchmark::RegisterBenchmark(
                (prefix + raw.name + suffix).c_str(), [=](benchmark::State& s) {
                    TimedImports<EVP_PKEY*>(
                        s, [&] { return raw.import(*pem); }, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
                });
        }
        benchmark::RegisterBenchmark(
            (prefix + "openssl_pem" + suffix).c_str(), [=](benchmark::State& s) {
                TimedImports<EVP_PKEY*>(
                    s,
                    [&] {
                        // A fresh read-only memory BIO is made for each import because a read
                        // consumes it. Its creation and free fall inside the timed import.
                        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
                        EVP_PKEY* k = side.pemLoader(bio, nullptr, nullptr, nullptr);
                        BIO_free(bio);
                        return k;
                    },
                    [](EVP_PKEY* k) { EVP_PKEY_free(k); });
            });
    }
}

// ---- Operations on a live key -----------------------------------------------------------

void RegisterOperations(int bits) {
    // Each operation is registered once for qarvex and once for raw OpenSSL. Key import and
    // context setup happen before the timing loop, so only the operation itself is timed.
    const std::string suffix = "/" + std::to_string(bits);
    const KeyTexts* texts = &Keys().at(bits);
    // A std::string so that c_str gives a NUL-terminated text. [=] gives each lambda its own copy.
    const std::string text(kText);

    benchmark::RegisterBenchmark(("encrypt/qarvex" + suffix).c_str(), [=](benchmark::State& s) {
        // The handle is imported once before the timing loop and freed after it.
        const KeyHandle h = rsa_SetPuKey(texts->publicPem.c_str());
        for (auto _ : s) {
            // DoNotOptimize keeps the result observable, so the call cannot be removed as unused.
            benchmark::DoNotOptimize(rsa_PuEnc(h, text.c_str()));
        }
        rsa_Free(h);
    });
    benchmark::RegisterBenchmark(("encrypt/openssl" + suffix).c_str(), [=](benchmark::State& s) {
        // The key is loaded and the context set up for one operation once. Each iteration then
        // reuses raw.ctx.
        RawContext raw;
        raw.key = RawPublicKey(texts->publicPem);
        InitContext(raw, RawOp::Encrypt);
        for (auto _ : s) {
            benchmark::DoNotOptimize(RawEncrypt(raw.ctx, text));
        }
    });
    benchmark::RegisterBenchmark(("decrypt/qarvex" + suffix).c_str(), [=](benchmark::State& s) {
        const KeyHandle h = rsa_SetPiKey(texts->privatePem.c_str());
        for (auto _ : s) {
            benchmark::DoNotOptimize(rsa_PiDec(h, texts->ciphertext.c_str()));
        }
        rsa_Free(h);
    });
    benchmark::RegisterBenchmark(("decrypt/openssl" + suffix).c_str(), [=](benchmark::State& s) {
        RawContext raw;
        raw.key = RawPrivateKey(texts->privatePem);
        InitContext(raw, RawOp::Decrypt);
        // Checked once before timing: the raw path must decrypt the reference ciphertext to the
        // same text, or the row is skipped with an error instead of reporting the time of a wrong
        // result.
        if (RawDecrypt(raw.ctx, texts->ciphertext) != text) {
            s.SkipWithError("raw decryption disagrees");
            return;
        }
        for (auto _ : s) {
            benchmark::DoNotOptimize(RawDecrypt(raw.ctx, texts->ciphertext));
        }
    });
    benchmark::RegisterBenchmark(("sign/qarvex" + suffix).c_str(), [=](benchmark::State& s) {
        const KeyHandle h = rsa_SetPiKey(texts->privatePem.c_str());
        for (auto _ : s) {
            benchmark::DoNotOptimize(rsa_Sign(h, text.c_str()));
        }
        rsa_Free(h);
    });
    benchmark::RegisterBenchmark(("sign/openssl" + suffix).c_str(), [=](benchmark::State& s) {
        RawContext raw;
        raw.key = RawPrivateKey(texts->privatePem);
        InitContext(raw, RawOp::Sign);
        // Compared for equality with qarvex's Base64 signature, so this row runs only if both
        // produce the same text for the same key and message.
        if (RawSign(raw.ctx, text) != texts->signature) {
            s.SkipWithError("raw signature disagrees");
            return;
        }
        for (auto _ : s) {
            benchmark::DoNotOptimize(RawSign(raw.ctx, text));
        }
    });
    benchmark::RegisterBenchmark(("verify/qarvex" + suffix).c_str(), [=](benchmark::State& s) {
        const KeyHandle h = rsa_SetPuKey(texts->publicPem.c_str());
        for (auto _ : s) {
            benchmark::DoNotOptimize(rsa_Check(h, text.c_str(), texts->signature.c_str()));
        }
        rsa_Free(h);
    });
    benchmark::RegisterBenchmark(("verify/openssl" + suffix).c_str(), [=](benchmark::State& s) {
        RawContext raw;
        raw.key = RawPublicKey(texts->publicPem);
        InitContext(raw, RawOp::Verify);
        // 1 means the signature checks, the same convention LoadKeys uses for rsa_Check.
        if (RawVerify(raw.ctx, text, texts->signature) != 1) {
            s.SkipWithError("raw verification disagrees");
            return;
        }
        for (auto _ : s) {
            benchmark::DoNotOptimize(RawVerify(raw.ctx, text, texts->signature));
        }
    });
}

// ---- Import, one operation, free --------------------------------------------------------

void RegisterOnce(int bits) {
    // These rows time the whole life of a key per iteration: import, one operation, then release.
    const std::string suffix = "/" + std::to_string(bits);
    const KeyTexts* texts = &Keys().at(bits);
    const std::string text(kText);

    benchmark::RegisterBenchmark(
        ("import_sign_free/qarvex" + suffix).c_str(), [=](benchmark::State& s) {
            for (auto _ : s) {
                // Import, signing and free all fall inside each timed iteration.
                const KeyHandle h = rsa_SetPiKey(texts->privatePem.c_str());
                benchmark::DoNotOptimize(rsa_Sign(h, text.c_str()));
                rsa_Free(h);
            }
        });
    benchmark::RegisterBenchmark(("import_sign_free/openssl" + suffix).c_str(),
                                 [=](benchmark::State& s) {
                                     for (auto _ : s) {
                                         // Declared inside the loop, so each iteration builds a
                                         // new context and its lifetime ends within that
                                         // iteration.
                                         RawContext raw;
                                         raw.key = RawPrivateKey(texts->privatePem);
                                         InitContext(raw, RawOp::Sign);
                                         benchmark::DoNotOptimize(RawSign(raw.ctx, text));
                                     }
                                 });
    benchmark::RegisterBenchmark(("import_encrypt_free/qarvex" + suffix).c_str(),
                                 [=](benchmark::State& s) {
                                     for (auto _ : s) {
                                         const KeyHandle h = rsa_SetPuKey(texts->publicPem.c_str());
                                         benchmark::DoNotOptimize(rsa_PuEnc(h, text.c_str()));
                                         rsa_Free(h);
                                     }
                                 });
    benchmark::RegisterBenchmark(("import_encrypt_free/openssl" + suffix).c_str(),
                                 [=](benchmark::State& s) {
                                     for (auto _ : s) {
                                         RawContext raw;
                                         raw.key = RawPublicKey(texts->publicPem);
                                         InitContext(raw, RawOp::Encrypt);
                                         benchmark::DoNotOptimize(RawEncrypt(raw.ctx, text));
                                     }
                                 });
}

// ---- Key generation ---------------------------------------------------------------------

void RegisterKeyGeneration(const fs::path& folder, int repetitions) {
    // Both rows write these same two files in the keys folder, overwriting them on each run. They
    // are separate from the rsa<bits> files that LoadKeys reads.
    const std::string pubPath = (folder / "generated.pub.pem").string();
    const std::string privPath = (folder / "generated.pem").string();
    // With Iterations(1), each repetition is exactly one generation. Repetitions (41 by default, 3
    // with --quick) then give the spread across generations.
    benchmark::RegisterBenchmark(
        "keygen/qarvex/2048",
        [=](benchmark::State& s) {
            for (auto _ : s) {
                // Any result other than 1 marks the row as failed.
                if (rsa_GetKey(2048, pubPath.c_str(), privPath.c_str()) != 1) {
                    s.SkipWithError("rsa_GetKey failed");
                }
            }
        })
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "keygen/openssl/2048",
        [=](benchmark::State& s) {
            for (auto _ : s) {
                EVP_PKEY* key = EVP_RSA_gen(2048);
                // "wb" creates or truncates the file. Opening and writing both fall inside the
                // timing, as with rsa_GetKey, which is also given paths.
                BIO* pub = BIO_new_file(pubPath.c_str(), "wb");
                BIO* priv = BIO_new_file(privPath.c_str(), "wb");
                // Short-circuiting skips the writes once an earlier step fails. BIO_free and
                // EVP_PKEY_free accept nullptr, so the cleanup below runs unconditionally.
                const bool ok = key != nullptr && pub != nullptr && priv != nullptr &&
                                PEM_write_bio_PUBKEY(pub, key) == 1 &&
                                PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0,
                                                                     nullptr, nullptr) == 1;
                BIO_free(pub);
                BIO_free(priv);
                EVP_PKEY_free(key);
                if (!ok) {
                    s.SkipWithError("key generation failed");
                }
            }
        })
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->Unit(benchmark::kMillisecond);
}

// ---- Scale: live handles and threads ----------------------------------------------------

// The cost of one handle lookup with `live` handles alive, visiting `probes` of them in turn,
// spread evenly over all. The same few probes at every size show whether a lookup grows with
// the number of live handles; 1024 spread probes add the cache misses of a large working set.
void LookupWithLiveHandles(benchmark::State& state) {
    // range(0) is the live handle count and range(1) the probes requested. Probes are capped at
    // live.
    const auto live = static_cast<std::size_t>(state.range(0));
    const auto probeCount = std::min(live, static_cast<std::size_t>(state.range(1)));
    const std::string& pem = Keys().at(1024).publicPem;
    std::vector<qarvex::KeyHandle> handles;
    handles.reserve(live);
    for (std::size_t i = 0; i < live; ++i) {
        handles.push_back(qarvex::ImportPublicKey(qarvex::AsBytes(pem)));
    }
    std::vector<qarvex::KeyHandle> probes;
    for (std::size_t i = 0; i < probeCount; ++i) {
        // The stride is live / probeCount. Example: live 1000 with 8 probes gives stride 125,
        // probing handles 0, 125, …, 875. live 10 with 1024 requested caps the probes at 10 with
        // stride 1, so every handle is probed.
        probes.push_back(handles[i * (live / probeCount)]);
    }
    // Cycles through the probes in order, wrapping back to the first.
    std::size_t next = 0;
    for (auto _ : state) {
        // Outputs for the lookup. Their values are not read; only the call is timed.
        qarvex::platform::ProviderHandle provider = 0;
        qarvex::platform::KeyRef key = 0;
        benchmark::DoNotOptimize(qarvex::LookupKeyHandle(probes[next], provider, key));
        next = next + 1 == probes.size() ? 0 : next + 1;
    }
    // The handles are released after the timing loop, so building and freeing up to a million
    // handles is not measured.
    for (const qarvex::KeyHandle h : handles) {
        qarvex::FreeKeyHandle(h);
    }
}

// Each thread on its own handle (shared = 0) or all on one (shared = 1). Threads make their
// own handles; the shared ones are made once, before any thread starts timing.
struct ThreadKeys {
    // Filled by RegisterScale before any benchmark runs. The threads only read them.
    KeyHandle sharedPublic = 0;
    KeyHandle sharedPrivate = 0;
};

// Static, so every thread of a threaded run sees the same shared handles.
ThreadKeys& SharedKeys() {
    static ThreadKeys keys;
    return keys;
}

// The first four kinds go through qarvex and the last three through raw OpenSSL.
enum class Work { Check, ImportFree, Sign, Decrypt, RawCheck, RawSign, RawImportFree };

void ThreadedWork(benchmark::State& state, Work work) {
    // The "shared" argument: 1 has all threads use the handles made in RegisterScale, 0 has each
    // thread import its own.
    const bool shared = state.range(0) == 1;
    const KeyTexts& texts = Keys().at(2048);
    const std::string text(kText);
    const auto message = qarvex::AsBytes(text);
    const auto signature = qarvex::AsBytes(texts.signature);
    const auto ciphertext = qarvex::AsBytes(texts.ciphertext);
    // Both handles are obtained for every kind of work, even the raw kinds that use neither. In
    // the unshared case, the imports fall before the timing loop.
    KeyHandle pub = shared ? SharedKeys().sharedPublic : rsa_SetPuKey(texts.publicPem.c_str());
    KeyHandle priv = shared ? SharedKeys().sharedPrivate
                            : qarvex::ImportPrivateKey(qarvex::AsBytes(texts.privatePem));
    RawContext raw;
    // Raw setup is serialized by a static mutex because threads start together, and the shared key
    // is created lazily by the first thread to arrive. Index 0 holds the public key for
    // verification and 1 the private key for signing.
    if (work == Work::RawCheck || work == Work::RawSign) {
        static std::mutex setup;
        static EVP_PKEY* sharedKey[2] = {nullptr, nullptr};
        std::lock_guard lock(setup);
        const int index = work == Work::RawSign ? 1 : 0;
        EVP_PKEY* key = nullptr;
        if (shared) {
            if (sharedKey[index] == nullptr) {
                sharedKey[index] =
                    index == 1 ? RawPrivateKey(texts.privatePem) : RawPublicKey(texts.publicPem);
            }
            key = sharedKey[index];
            // Takes one more reference for this thread's context, so every thread holds its own
            // count on the shared key.
            EVP_PKEY_up_ref(key);
        } else {
            key = index == 1 ? RawPrivateKey(texts.privatePem) : RawPublicKey(texts.publicPem);
        }
        raw.key = key;
        InitContext(raw, index == 1 ? RawOp::Sign : RawOp::Verify);
    }
    // The first private operation on a key sets up its blinding; keep it out of the timing.
    if (work == Work::Sign) {
        // The result is discarded; only the setup the call triggers matters here.
        benchmark::DoNotOptimize(qarvex::SignText(priv, message));
    } else if (work == Work::Decrypt) {
        benchmark::DoNotOptimize(qarvex::DecryptText(priv, ciphertext));
    } else if (work == Work::RawSign) {
        benchmark::DoNotOptimize(RawSign(raw.ctx, text));
    }
    for (auto _ : state) {
        switch (work) {
            case Work::Check:
                benchmark::DoNotOptimize(rsa_Check(pub, text.c_str(), texts.signature.c_str()));
                break;
            case Work::ImportFree:
                // Both the import and the free are timed. This case has no shared variant, since
                // nothing is kept between iterations.
                rsa_Free(rsa_SetPuKey(texts.publicPem.c_str()));
                break;
            case Work::Sign:
                benchmark::DoNotOptimize(qarvex::SignText(priv, message));
                break;
            case Work::Decrypt:
                benchmark::DoNotOptimize(qarvex::DecryptText(priv, ciphertext));
                break;
            case Work::RawCheck:
                benchmark::DoNotOptimize(RawVerify(raw.ctx, text, texts.signature));
                break;
            case Work::RawSign:
                benchmark::DoNotOptimize(RawSign(raw.ctx, text));
                break;
            case Work::RawImportFree:
                EVP_PKEY_free(RawPublicKey(texts.publicPem));
                break;
        }
    }
    // Each iteration is one item, so the report shows operations per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // The shared handles serve every threaded row and are not freed here. Only this thread's own
    // handles are.
    if (!shared) {
        rsa_Free(pub);
        qarvex::FreeKeyHandle(priv);
    }
    (void)signature;
}

// The shared handles are created before registration, and thus before any benchmark starts. The
// lookup grid gives 4 × 2 = 8 rows at a fixed 2,000,000 iterations each.
void RegisterScale(int threads) {
    SharedKeys().sharedPublic = rsa_SetPuKey(Keys().at(2048).publicPem.c_str());
    SharedKeys().sharedPrivate =
        qarvex::ImportPrivateKey(qarvex::AsBytes(Keys().at(2048).privatePem));
    benchmark::RegisterBenchmark("lookup/qarvex", LookupWithLiveHandles)
        ->ArgNames({"live", "probes"})
        ->ArgsProduct({{10, 1000, 100000, 1000000}, {8, 1024}})
        ->Iterations(2000000)
        ->Unit(benchmark::kNanosecond);
    const struct {
        const char* name;
        Work work;
        // False where there is nothing worth sharing: each import_free iteration makes and drops
        // its own key.
        bool sharedCase;
    } cases[] = {{"threads/check/qarvex", Work::Check, true},
                 {"threads/import_free/qarvex", Work::ImportFree, false},
                 {"threads/sign/qarvex", Work::Sign, true},
                 {"threads/decrypt/qarvex", Work::Decrypt, true},
                 {"threads/check/openssl", Work::RawCheck, true},
                 {"threads/sign/openssl", Work::RawSign, true},
                 {"threads/import_free/openssl", Work::RawImportFree, false}};
    for (const auto& c : cases) {
        const Work work = c.work;
        auto* b = benchmark::RegisterBenchmark(
            c.name, [work](benchmark::State& s) { ThreadedWork(s, work); });
        // Every case runs unshared, and shared cases add a run with Arg(1). Each runs with one
        // thread and with threads threads. Real time shows contention that per-thread CPU time
        // would hide, and process CPU time sums all threads.
        b->ArgName("shared")->Arg(0);
        if (c.sharedCase) {
            b->Arg(1);
        }
        b->Threads(1)->Threads(threads)->UseRealTime()->MeasureProcessCPUTime();
    }
}

// ---- Memory -----------------------------------------------------------------------------

std::size_t HeapInUse() {
    // In glibc's mallinfo2, uordblks counts bytes allocated from the arenas and hblkhd bytes in
    // mmapped blocks. Their sum is all heap in use, including large allocations.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap bytes (the library's and OpenSSL's together) per live 2048-bit private key handle,
// right after import and after one signing (which adds the key's blinding and Montgomery state).
void MemoryPerHandle(benchmark::State& state) {
    // Heap growth is divided over 2,000 keys to average out allocator rounding. Example: a
    // 3,000,000-byte growth gives 1500 bytes per handle.
    constexpr std::size_t kHandles = 2000;
    const std::string& pem = Keys().at(2048).privatePem;
    const std::string text(kText);
    double imported = 0;
    double used = 0;
    double rawImported = 0;
    double rawUsed = 0;
    for (auto _ : state) {
        std::vector<KeyHandle> handles;
        handles.reserve(kHandles);
        malloc_trim(0);
        const std::size_t before = HeapInUse();
        for (std::size_t i = 0; i < kHandles; ++i) {
            handles.push_back(rsa_SetPiKey(pem.c_str()));
        }
        const std::size_t afterImport = HeapInUse();
        for (const KeyHandle h : handles) {
            rsa_Sign(h, text.c_str());
        }
        const std::size_t afterSign = HeapInUse();
        for (const KeyHandle h : handles) {
            rsa_Free(h);
        }
        // Computed before the release of the handles is taken into account. Both figures are
        // measured from the same baseline, before.
        imported = static_cast<double>(afterImport - before) / kHandles;
        used = static_cast<double>(afterSign - before) / kHandles;

        // The vector is reserved before rawBefore is read, but each make_unique allocation comes
        // after it, so the RawContext objects themselves count toward the openssl figures.
        std::vector<std::unique_ptr<RawContext>> raws;
        raws.reserve(kHandles);
        const std::size_t rawBefore = HeapInUse();
        for (std::size_t i = 0; i < kHandles; ++i) {
            raws.push_back(std::make_unique<RawContext>());
            raws.back()->key = RawPrivateKey(pem);
        }
        const std::size_t rawAfterImport = HeapInUse();
        for (auto& raw : raws) {
            // The context is set up and one signature made per key, matching the qarvex side's one
            // signing per handle.
            InitContext(*raw, RawOp::Sign);
            RawSign(raw->ctx, text);
        }
        const std::size_t rawAfterSign = HeapInUse();
        rawImported = static_cast<double>(rawAfterImport - rawBefore) / kHandles;
        rawUsed = static_cast<double>(rawAfterSign - rawBefore) / kHandles;
    }
    // Only the last iteration's values are reported. main registers this row with Iterations(1),
    // so there is exactly one.
    state.counters["bytes_imported"] = imported;
    state.counters["bytes_after_sign"] = used;
    state.counters["openssl_bytes_imported"] = rawImported;
    state.counters["openssl_bytes_after_sign"] = rawUsed;
}

// ---- Instructions per call, under callgrind ---------------------------------------------

// Counts instructions of `calls` calls of job alone (setup and release excluded) and dumps them
// under `label`; run under valgrind --tool=callgrind --collect-atstart=no. Unlike time, the
// count does not change with the load of the machine.
template <typename Job, typename Release>
void CountInstructions(const std::string& label, int calls, Job job, Release release) {
    // Two uncounted calls first, so lazily built state and cold caches do not fall into the
    // counted calls.
    job();
    job();
    for (int i = 0; i < calls; ++i) {
        // Collection is switched on only around the job. The release runs with collection off.
        CALLGRIND_TOGGLE_COLLECT;
        auto result = job();
        CALLGRIND_TOGGLE_COLLECT;
        release(result);
    }
    const std::string name = label + "/calls:" + std::to_string(calls);
    // The dump name carries the call count, e.g. "sign/qarvex/2048/calls:10", so the per-call
    // count is the dump's total divided by 10.
    CALLGRIND_DUMP_STATS_AT(name.c_str());
}

void CountAllInstructions() {
    const std::string text(kText);
    // Release for results that need no freeing: it does nothing.
    const auto keep = [](const auto&) {};
    for (const int bits : kSizes) {
        const KeyTexts& t = Keys().at(bits);
        const std::string suffix = "/" + std::to_string(bits);
        // Encryption draws random padding, whose cost varies a little with the bytes drawn:
        // its counts are averaged over more calls.
        const int calls = bits >= 3072 ? 4 : 10;
        // Below 3072 bits, encryption takes 50 calls and the other operations 10. At 3072 and 4096
        // bits, they take 20 and 4.
        const int encryptions = bits >= 3072 ? 20 : 50;
        const KeyHandle pub = rsa_SetPuKey(t.publicPem.c_str());
        const KeyHandle priv = rsa_SetPiKey(t.privatePem.c_str());
        // One context per operation, since InitContext sets each context up for a single RawOp.
        RawContext enc;
        RawContext dec;
        RawContext sig;
        RawContext ver;
        enc.key = RawPublicKey(t.publicPem);
        ver.key = RawPublicKey(t.publicPem);
        dec.key = RawPrivateKey(t.privatePem);
        sig.key = RawPrivateKey(t.privatePem);
        InitContext(enc, RawOp::Encrypt);
        InitContext(dec, RawOp::Decrypt);
        InitContext(sig, RawOp::Sign);
        InitContext(ver, RawOp::Verify);
        CountInstructions(
            "encrypt/qarvex" + suffix, encryptions, [&] { return rsa_PuEnc(pub, text.c_str()); },
            keep);
        CountInstructions(
            "encrypt/openssl" + suffix, encryptions, [&] { return RawEncrypt(enc.ctx, text); },
            keep);
        CountInstructions(
            "decrypt/qarvex" + suffix, calls, [&] { return rsa_PiDec(priv, t.ciphertext.c_str()); },
            keep);
        CountInstructions(
            "decrypt/openssl" + suffix, calls, [&] { return RawDecrypt(dec.ctx, t.ciphertext); },
            keep);
        CountInstructions(
            "sign/qarvex" + suffix, calls, [&] { return rsa_Sign(priv, text.c_str()); }, keep);
        CountInstructions(
            "sign/openssl" + suffix, calls, [&] { return RawSign(sig.ctx, text); }, keep);
        CountInstructions(
            "verify/qarvex" + suffix, calls,
            [&] { return rsa_Check(pub, text.c_str(), t.signature.c_str()); }, keep);
        CountInstructions(
            "verify/openssl" + suffix, calls, [&] { return RawVerify(ver.ctx, text, t.signature); },
            keep);
        // Imports use 10 calls at every size. Each handle is freed outside collection.
        CountInstructions(
            "public_import/qarvex" + suffix, 10, [&] { return rsa_SetPuKey(t.publicPem.c_str()); },
            [](KeyHandle h) { rsa_Free(h); });
        for (const RawImport& raw : kRawPublicImports) {
            CountInstructions(
                "public_import/" + std::string(raw.name) + suffix, 10,
                [&] { return raw.import(t.publicPem); }, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
        }
        CountInstructions(
            "private_import/qarvex" + suffix, 10,
            [&] { return rsa_SetPiKey(t.privatePem.c_str()); }, [](KeyHandle h) { rsa_Free(h); });
        for (const RawImport& raw : kRawPrivateImports) {
            CountInstructions(
                "private_import/" + std::string(raw.name) + suffix, 10,
                [&] { return raw.import(t.privatePem); }, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
        }
        rsa_Free(pub);
        rsa_Free(priv);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The default keys folder, relative to the working directory.
    fs::path keys = "bench-keys";
    int keygenRepetitions = 41;
    bool quick = false;
    bool instructions = false;
    std::string throughputPath;
    throughput::Setup rates;
    std::vector<char*> rest;
    // The loop starts at 0, so argv[0] falls through to rest and is kept for
    // benchmark::Initialize. This program's own flags are removed before it.
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--keys=")) {
            // 7 is the length of "--keys=".
            keys = arg.substr(7);
        } else if (arg.starts_with("--keygen_repetitions=")) {
            // 21 is the length of "--keygen_repetitions=".
            keygenRepetitions = std::stoi(std::string(arg.substr(21)));
        } else if (arg == "--instructions") {
            instructions = true;
        } else if (arg.starts_with("--throughput=")) {
            // 13 is the length of "--throughput=".
            throughputPath = arg.substr(13);
        } else if (arg.starts_with("--throughput_rounds=")) {
            // 20 is the length of "--throughput_rounds=".
            rates.rounds = std::stoi(std::string(arg.substr(20)));
        } else if (arg.starts_with("--throughput_seconds=")) {
            rates.seconds = std::stod(std::string(arg.substr(21)));
        } else if (arg.starts_with("--throughput_threads=")) {
            // The list replaces the default thread counts rather than adding to them. Example:
            // "1,8" gives {1, 8}.
            rates.threads.clear();
            std::istringstream list{std::string(arg.substr(21))};
            for (std::string count; std::getline(list, count, ',');) {
                rates.threads.push_back(std::stoi(count));
            }
        } else if (arg == "--quick") {
            quick = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    // Records the OpenSSL version and CPU information in the report's context.
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    benchmark::AddCustomContext("openssl_cpu", OpenSSL_version(OPENSSL_CPU_INFO));
    try {
        // Keys are loaded before any mode is chosen, since every mode reads them.
        LoadKeys(keys);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qarvex_bench: %s\n", error.what());
        return 1;
    }
    if (instructions) {
        // This mode runs no benchmarks. It needs valgrind's callgrind with collection off at
        // start.
        CountAllInstructions();
        return 0;
    }
    if (!throughputPath.empty()) {
        // The throughput mode uses only the 2048-bit texts.
        const KeyTexts& texts = Keys().at(2048);
        rates.privatePem = texts.privatePem;
        rates.text = kText;
        rates.ciphertext = texts.ciphertext;
        rates.signature = texts.signature;
        try {
            throughput::Run(rates, throughputPath);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "qarvex_bench: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    // Registration order sets the order of rows in the report.
    for (const int bits : kSizes) {
        RegisterImports(bits);
        RegisterOperations(bits);
        RegisterOnce(bits);
    }
    RegisterKeyGeneration(keys, quick ? 3 : keygenRepetitions);
    // hardware_concurrency may return 0; max keeps the thread count at least 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    RegisterScale(static_cast<int>(cores));
    // One iteration is enough, since the function measures 2,000 handles inside it.
    benchmark::RegisterBenchmark("memory/qarvex/2048", MemoryPerHandle)->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
