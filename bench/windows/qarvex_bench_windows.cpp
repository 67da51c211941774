// Every call of qarvex.dll beside raw CryptoAPI doing the same work, in one process.
//
//   qarvex_bench_windows DLL KEYS ROUNDS [BATCH_MS]
//
// KEYS is a folder holding rsaBITS.pem (a private key, PKCS #1) and rsaBITS.pub.pem
// (SubjectPublicKeyInfo) for 2048 and 3072 bits. The raw side of each row:
//   import     the PEM's Base64 by CryptStringToBinaryA, its DER by CryptDecodeObjectEx into a
//              key blob, CryptImportKey into a context opened once, CryptDestroyKey;
//   encrypt    CryptEncrypt, the block turned to big-endian, Base64 by CryptBinaryToStringA;
//   decrypt    Base64 by CryptStringToBinaryA, the block turned to little-endian, CryptDecrypt;
//   sign       a SHA-256 hash object, CryptHashData, CryptSignHashA, the signature turned to
//              big-endian, Base64;
//   verify     Base64 decoded and turned, a SHA-256 hash object, CryptVerifySignatureA.
// The library's rows free their key handle as the raw import destroys its key.
//
// Each round times every row as two batches, the library's and the raw one, back to back, in
// an order that alternates from round to round, so a change of load falls on both. The times
// are each side's fastest batch over the rounds (time per call), the batch the machine's load
// disturbed least, and the ratio is theirs; the median of the rounds' paired ratios stands
// beside it. Prints one Markdown table row per operation and key size.
#include <windows.h>
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KeyHandle = std::uint32_t;
#if defined(_WIN64)
#define QARVEX_CALL
#else
// 32-bit Windows calls the DLL's exports with __stdcall. x64 has a single calling convention, so
// the macro is empty there.
#define QARVEX_CALL __stdcall
#endif
using SetKeyFn = KeyHandle(QARVEX_CALL*)(const char*);
using TextFn = const char*(QARVEX_CALL*)(KeyHandle, const char*);
using CheckFn = std::int32_t(QARVEX_CALL*)(KeyHandle, const char*, const char*);
using FreeFn = std::int32_t(QARVEX_CALL*)(KeyHandle);

// The DLL's seven exports, resolved by main in this field order.
struct Library {
    SetKeyFn setPuKey;
    SetKeyFn setPiKey;
    TextFn puEnc;
    TextFn piDec;
    TextFn sign;
    CheckFn check;
    FreeFn freeKey;
};

// The one message every row encrypts, signs and verifies; checks compare results against it.
constexpr const char* kText = "Transfer 1250.00 to account 4711-0815, reference Q-2026-12-14.";
// The encoding pair CryptDecodeObjectEx takes.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reports GetLastError with the message and exits with 2, the same code as a usage error, so no
// cleanup runs.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "qarvex_bench_windows: %s (error 0x%lx)\n", what, GetLastError());
    std::exit(2);
}

// The whole file read in binary mode; a missing file ends the process.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail(("cannot read " + path).c_str());
    }
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Seconds from the performance counter. The counter's frequency is read only on the first call.
double Now() {
    static const double frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<double>(value.QuadPart) / frequency;
}

// ---- The raw side ------------------------------------------------------------------------

std::vector<BYTE> Base64Decode(const char* text, DWORD flags) {
    // Two calls: the first gets the needed size, the second fills the buffer. A length of 0 means
    // text is NUL-terminated. `flags` picks PEM with a header or bare Base64, and any failure
    // gives an empty vector.
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, 0, flags, nullptr, &size, nullptr, nullptr)) {
        return {};
    }
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(text, 0, flags, bytes.data(), &size, nullptr, nullptr)) {
        return {};
    }
    bytes.resize(size);
    return bytes;
}

std::string Base64Encode(const BYTE* data, DWORD length) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    // The first call's size includes the terminating NUL, and the second call returns the length
    // without it. The resize drops the NUL.
    DWORD size = 0;
    if (!CryptBinaryToStringA(data, length, flags, nullptr, &size)) {
        return {};
    }
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(data, length, flags, text.data(), &size)) {
        return {};
    }
    text.resize(size);
    return text;
}

// CryptDecodeObjectEx into memory it allocates (LocalFree'd by the caller).
BYTE* Decode(LPCSTR type, const BYTE* der, DWORD length, DWORD& size) {
    // CRYPT_DECODE_ALLOC_FLAG makes CryptDecodeObjectEx allocate the result. On failure it returns
    // null with size 0.
    BYTE* decoded = nullptr;
    size = 0;
    if (!CryptDecodeObjectEx(kEncoding, type, der, length, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                             &decoded, &size)) {
        return nullptr;
    }
    return decoded;
}

// The PEM decodes to a SubjectPublicKeyInfo. Its BIT STRING decodes to an RSA_CSP_PUBLICKEYBLOB,
// which CryptImportKey loads into context. Returns 0 on any failure.
HCRYPTKEY RawImportPublic(HCRYPTPROV context, const char* pem) {
    const std::vector<BYTE> der = Base64Decode(pem, CRYPT_STRING_BASE64HEADER);
    DWORD infoSize = 0;
    BYTE* info = Decode(X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()), infoSize);
    if (info == nullptr) {
        return 0;
    }
    const auto* publicKey = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(info);
    DWORD blobSize = 0;
    // publicKey points into info, so this decode runs before info is freed.
    BYTE* blob = Decode(RSA_CSP_PUBLICKEYBLOB, publicKey->PublicKey.pbData,
                        publicKey->PublicKey.cbData, blobSize);
    HCRYPTKEY key = 0;
    if (blob != nullptr && !CryptImportKey(context, blob, blobSize, 0, CRYPT_EXPORTABLE, &key)) {
        key = 0;
    }
    // Both buffers are freed on every path. LocalFree ignores null, as when the second decode
    // fails.
    LocalFree(blob);
    LocalFree(info);
    return key;
}

// PKCS_RSA_PRIVATE_KEY decodes the PKCS #1 DER straight into a private key blob. der is not const
// so it can be wiped.
HCRYPTKEY RawImportPrivate(HCRYPTPROV context, const char* pem) {
    std::vector<BYTE> der = Base64Decode(pem, CRYPT_STRING_BASE64HEADER);
    DWORD blobSize = 0;
    BYTE* blob = Decode(PKCS_RSA_PRIVATE_KEY, der.data(), static_cast<DWORD>(der.size()), blobSize);
    HCRYPTKEY key = 0;
    if (blob != nullptr && !CryptImportKey(context, blob, blobSize, 0, CRYPT_EXPORTABLE, &key)) {
        key = 0;
    }
    if (blob != nullptr) {
        // The blob and the DER hold the private numbers and are wiped before they are released.
        SecureZeroMemory(blob, blobSize);
    }
    SecureZeroMemory(der.data(), der.size());
    LocalFree(blob);
    return key;
}

// CryptEncrypt works in place. Length goes in as the plaintext size and comes out as the
// ciphertext size, within the blockBytes capacity, so text must fit one block.
std::string RawEncrypt(HCRYPTKEY key, DWORD blockBytes, const char* text) {
    std::vector<BYTE> buffer(blockBytes);
    DWORD length = static_cast<DWORD>(std::strlen(text));
    std::memcpy(buffer.data(), text, length);
    if (!CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &length, blockBytes)) {
        return {};
    }
    // CryptoAPI's output is little-endian; reversing it gives the big-endian order that the DLL's
    // Base64 uses.
    std::reverse(buffer.begin(), buffer.begin() + length);
    return Base64Encode(buffer.data(), length);
}

std::string RawDecrypt(HCRYPTKEY key, const char* ciphertext) {
    std::vector<BYTE> block = Base64Decode(ciphertext, CRYPT_STRING_BASE64);
    // Back to the little-endian order CryptDecrypt reads.
    std::reverse(block.begin(), block.end());
    DWORD length = static_cast<DWORD>(block.size());
    if (!CryptDecrypt(key, 0, TRUE, 0, block.data(), &length)) {
        return {};
    }
    std::string plaintext(reinterpret_cast<const char*>(block.data()), length);
    // The decrypted bytes are wiped once copied out.
    SecureZeroMemory(block.data(), block.size());
    return plaintext;
}

std::string RawSign(HCRYPTPROV context, DWORD blockBytes, const char* text) {
    HCRYPTHASH hash = 0;
    // A fresh hash object per call, destroyed on both paths.
    if (!CryptCreateHash(context, CALG_SHA_256, 0, 0, &hash)) {
        return {};
    }
    std::vector<BYTE> signature(blockBytes);
    DWORD length = blockBytes;
    const bool signedOk =
        CryptHashData(hash, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(std::strlen(text)), 0) &&
        CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length);
    CryptDestroyHash(hash);
    if (!signedOk) {
        return {};
    }
    // Turned big-endian so it can be compared byte for byte with the DLL's signature.
    std::reverse(signature.begin(), signature.begin() + length);
    return Base64Encode(signature.data(), length);
}

int RawVerify(HCRYPTPROV context, HCRYPTKEY key, const char* text, const char* signatureText) {
    std::vector<BYTE> signature = Base64Decode(signatureText, CRYPT_STRING_BASE64);
    // Little-endian, as CryptVerifySignatureA reads it.
    std::reverse(signature.begin(), signature.end());
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(context, CALG_SHA_256, 0, 0, &hash)) {
        return 0;
    }
    const bool valid = CryptHashData(hash, reinterpret_cast<const BYTE*>(text),
                                     static_cast<DWORD>(std::strlen(text)), 0) &&
                       CryptVerifySignatureA(hash, signature.data(),
                                             static_cast<DWORD>(signature.size()), key, nullptr, 0);
    CryptDestroyHash(hash);
    return valid ? 1 : 0;
}

// ---- Measurement ------------------------------------------------------------------------

struct Row {
    // batch stays 1 until Calibrate sets it.
    Row(std::string rowName, double rowTarget, std::function<void()> libraryCall,
        std::function<void()> rawCall)
        : name(std::move(rowName)),
          target(rowTarget),
          library(std::move(libraryCall)),
          raw(std::move(rawCall)) {}

    std::string name;
    // The largest library/raw ratio the row accepts; the printout marks it met or not met.
    double target;
    std::function<void()> library;
    std::function<void()> raw;
    int batch = 1;
    // Average seconds per call of each round's batch.
    std::vector<double> libraryTimes;  // seconds per call, one per round
    std::vector<double> rawTimes;
    // Per round, library time over raw time; above 1 means the library was slower.
    std::vector<double> ratios;
};

// Needs at least one value, which rounds ≥ 1 ensures. Example: {1, 3, 2, 4} sorts to 1 2 3 4 and
// gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The average time per call, so batches of different sizes compare.
double TimeBatch(const std::function<void()>& call, int batch) {
    const double start = Now();
    for (int i = 0; i < batch; ++i) {
        call();
    }
    return (Now() - start) / batch;
}

// The calls per batch for about batchSeconds, the slower side deciding.
int Calibrate(const Row& row, double batchSeconds) {
    // Both sides run the same batch size, set by the slower one. The floor of 1e-7 s avoids
    // dividing by zero. Example: 0.04 s over 0.0005 s per call gives 80 calls.
    const double once = std::max(TimeBatch(row.library, 1), TimeBatch(row.raw, 1));
    return std::max(1, static_cast<int>(batchSeconds / std::max(once, 1e-7)));
}

void Measure(std::vector<Row>& rows, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (Row& row : rows) {
            double library = 0;
            double raw = 0;
            // Even rounds run the library first and odd rounds run the raw side first, so a load
            // change falls on both alike.
            if (round % 2 == 0) {
                library = TimeBatch(row.library, row.batch);
                raw = TimeBatch(row.raw, row.batch);
            } else {
                raw = TimeBatch(row.raw, row.batch);
                library = TimeBatch(row.library, row.batch);
            }
            row.libraryTimes.push_back(library);
            row.rawTimes.push_back(raw);
            row.ratios.push_back(library / raw);
        }
    }
}

std::string Micro(double seconds) {
    char text[32];
    // Seconds shown as microseconds with one decimal.
    std::snprintf(text, sizeof text, "%.1f", seconds * 1e6);
    return text;
}

void Check(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

void RunSize(const Library& rsa, const std::string& keys, int bits, int rounds,
             double batchSeconds) {
    const std::string privatePem = ReadFile(keys + "/rsa" + std::to_string(bits) + ".pem");
    const std::string publicPem = ReadFile(keys + "/rsa" + std::to_string(bits) + ".pub.pem");
    // Modulus size in bytes: 256 for 2048 bits, 384 for 3072.
    const DWORD blockBytes = static_cast<DWORD>(bits / 8);

    // Raw contexts: one for the imports, one holding the public key, one the private key.
    HCRYPTPROV importContext = 0;
    HCRYPTPROV publicContext = 0;
    HCRYPTPROV privateContext = 0;
    for (HCRYPTPROV* context : {&importContext, &publicContext, &privateContext}) {
        // CRYPT_VERIFYCONTEXT opens ephemeral contexts with no stored key container. The import
        // rows use their own context, which keeps privateContext's key slot holding the key
        // RawSign uses.
        Check(CryptAcquireContextA(context, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                   CRYPT_VERIFYCONTEXT) != FALSE,
              "no raw context");
    }
    const HCRYPTKEY rawPublic = RawImportPublic(publicContext, publicPem.c_str());
    const HCRYPTKEY rawPrivate = RawImportPrivate(privateContext, privatePem.c_str());
    Check(rawPublic != 0 && rawPrivate != 0, "the raw side does not import the keys");
    const KeyHandle publicKey = rsa.setPuKey(publicPem.c_str());
    const KeyHandle privateKey = rsa.setPiKey(privatePem.c_str());
    Check(publicKey != 0 && privateKey != 0, "the DLL does not import the keys");

    // Both sides give the same results before anything is timed.
    const std::string ciphertext = rsa.puEnc(publicKey, kText);
    // This signature, made once, is what both verify rows check and what RawSign must reproduce.
    const std::string signature = rsa.sign(privateKey, kText);
    Check(std::string(rsa.piDec(privateKey, ciphertext.c_str())) == kText, "DLL decryption");
    Check(RawDecrypt(rawPrivate, ciphertext.c_str()) == kText, "raw decryption");
    Check(RawDecrypt(rawPrivate, RawEncrypt(rawPublic, blockBytes, kText).c_str()) == kText,
          "raw encryption");
    // PKCS #1 v1.5 signatures are deterministic, so matching keys must give identical bytes.
    Check(RawSign(privateContext, blockBytes, kText) == signature, "raw and DLL signatures differ");
    Check(RawVerify(publicContext, rawPublic, kText, signature.c_str()) == 1, "raw verification");
    Check(rsa.check(publicKey, kText, signature.c_str()) == 1, "DLL verification");

    std::vector<Row> rows;
    // Each call checks its result, so a failing call ends the run instead of timing an error path.
    rows.emplace_back(
        "public import + free", 1.2,
        [&] { Check(rsa.freeKey(rsa.setPuKey(publicPem.c_str())) == 1, "import"); },
        [&] {
            const HCRYPTKEY key = RawImportPublic(importContext, publicPem.c_str());
            // Destroying each key in the call keeps it paired with the library side's rsa_Free.
            Check(key != 0 && CryptDestroyKey(key), "raw import");
        });
    rows.emplace_back(
        "private import + free", 1.3,
        [&] { Check(rsa.freeKey(rsa.setPiKey(privatePem.c_str())) == 1, "import"); },
        [&] {
            const HCRYPTKEY key = RawImportPrivate(importContext, privatePem.c_str());
            Check(key != 0 && CryptDestroyKey(key), "raw import");
        });
    rows.emplace_back(
        "encrypt", 1.05, [&] { Check(rsa.puEnc(publicKey, kText)[0] != 0, "enc"); },
        [&] { Check(!RawEncrypt(rawPublic, blockBytes, kText).empty(), "enc"); });
    rows.emplace_back(
        "decrypt", 1.05, [&] { Check(rsa.piDec(privateKey, ciphertext.c_str())[0] != 0, "dec"); },
        [&] { Check(!RawDecrypt(rawPrivate, ciphertext.c_str()).empty(), "dec"); });
    rows.emplace_back(
        "sign", 1.05, [&] { Check(rsa.sign(privateKey, kText)[0] != 0, "sign"); },
        [&] { Check(!RawSign(privateContext, blockBytes, kText).empty(), "sign"); });
    rows.emplace_back(
        "verify", 1.05,
        [&] { Check(rsa.check(publicKey, kText, signature.c_str()) == 1, "verify"); },
        [&] {
            Check(RawVerify(publicContext, rawPublic, kText, signature.c_str()) == 1, "verify");
        });
    for (Row& row : rows) {
        // Calibration runs each side once and that run is not recorded; the batch size then holds
        // for every round.
        row.batch = Calibrate(row, batchSeconds);
    }
    Measure(rows, rounds);

    for (const Row& row : rows) {
        // The fastest batch of each side is the one the machine's load disturbed least.
        const double library = *std::min_element(row.libraryTimes.begin(), row.libraryTimes.end());
        const double raw = *std::min_element(row.rawTimes.begin(), row.rawTimes.end());
        const double ratio = library / raw;
        std::printf("| %d | %s | %s | %s | %.3f | %.3f | ≤ %.2f | %s |\n", bits, row.name.c_str(),
                    Micro(library).c_str(), Micro(raw).c_str(), ratio, Median(row.ratios),
                    row.target, ratio <= row.target ? "met" : "not met");
        std::fflush(stdout);
    }
    // The DLL's handles and the raw keys are released before the contexts they were imported into.
    rsa.freeKey(publicKey);
    rsa.freeKey(privateKey);
    CryptDestroyKey(rawPublic);
    CryptDestroyKey(rawPrivate);
    for (HCRYPTPROV context : {importContext, publicContext, privateContext}) {
        CryptReleaseContext(context, 0);
    }
}

template <typename Function>
Function Resolve(HMODULE dll, const char* name) {
    // A missing export ends the process with its name as the message.
    const FARPROC found = GetProcAddress(dll, name);
    if (found == nullptr) {
        Fail(name);
    }
    // Cast through a plain function-pointer type, not from FARPROC straight to the target type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: qarvex_bench_windows DLL KEYS ROUNDS [BATCH_MS]\n");
        return 2;
    }
    const HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        Fail("cannot load the DLL");
    }
    const Library rsa{
        Resolve<SetKeyFn>(dll, "rsa_SetPuKey"), Resolve<SetKeyFn>(dll, "rsa_SetPiKey"),
        Resolve<TextFn>(dll, "rsa_PuEnc"),      Resolve<TextFn>(dll, "rsa_PiDec"),
        Resolve<TextFn>(dll, "rsa_Sign"),       Resolve<CheckFn>(dll, "rsa_Check"),
        Resolve<FreeFn>(dll, "rsa_Free")};
    // atoi gives 0 for text that is not a number, so rounds never falls below 1.
    const int rounds = std::max(1, std::atoi(argv[3]));
    // BATCH_MS in milliseconds, 40 by default, turned to seconds.
    const double batchSeconds = (argc == 5 ? std::atof(argv[4]) : 40.0) / 1000.0;
    std::printf(
        "| Bits | Call | qarvex.dll µs | raw CryptoAPI µs | ratio | median of %d paired ratios "
        "| target | |\n|---|---|---|---|---|---|---|---|\n",
        rounds);
    // Each key size loads its own files and contexts and prints its own rows under the one table
    // header.
    for (const int bits : {2048, 3072}) {
        RunSize(rsa, argv[2], bits, rounds, batchSeconds);
    }
    return 0;
}
