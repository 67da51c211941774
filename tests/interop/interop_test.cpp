// The library against real peers: keys written by openssl and by Python's cryptography, the
// openssl command line on the other end of every operation, and the Wycheproof vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/test_fips.h"
#include "peer.h"
#include "qarvex.h"

namespace interop {
namespace {

// One key that the parameterized tests run on. bits is its modulus length, from which each test
// derives k, the byte length of every signature and ciphertext the key makes.
struct KeySpec {
    std::string name;  // the file stem prepare.py wrote
    int bits;
};

// Builds the name of a key file in one form, for example Path("openssl_2048_e65537", "spki") gives
// DataDir() + "/openssl_2048_e65537.spki.pem". The leading-zero ciphertext fixture is not a key
// and is named by hand instead.
std::string Path(const std::string& name, const std::string& form) {
    return DataDir() + "/" + name + "." + form + ".pem";
}

// The ways a host may hand over the same key text.
struct Variant {
    // Shown in SCOPED_TRACE as "form/name", so a failure names the layout that broke.
    std::string name;
    // Turns the PEM text read from disk into the text a host would pass to the import functions.
    std::function<std::string(const std::string&)> apply;
};

// Keeps every line that holds no "-----", which removes the BEGIN and END armor lines. Each kept
// line is followed by lineBreak, so "" joins the whole Base64 body into one line. ImportRefusal
// also uses it with "" to get the Base64 of a key's DER for FromBase64.
std::string BareBase64(const std::string& pem, const std::string& lineBreak) {
    std::istringstream in(pem);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        // find gives npos when the marker is absent, so only the body lines pass.
        if (line.find("-----") == std::string::npos) {
            out += line + lineBreak;
        }
    }
    return out;
}

// A function-local static, built on the first call. Every test and both size() calls in the matrix
// line therefore see the same five variants. Each variant must import, so the library has to
// accept CRLF line ends, prose around the armor, and Base64 with no armor at all, with or without
// line breaks.
const std::vector<Variant>& Variants() {
    static const std::vector<Variant> variants = {
        {"pem", [](const std::string& pem) { return pem; }},
        {"crlf",
         [](const std::string& pem) {
             // Each '\n' becomes "\r\n" and every other character is copied as it is, so no line
             // end is left bare.
             std::string out;
             for (char c : pem) {
                 out += c == '\n' ? std::string("\r\n") : std::string(1, c);
             }
             return out;
         }},
        {"text-around",
         [](const std::string& pem) {
             // Prose lines before and after the armored block, as a host might paste a key from a
             // message.
             return "Key for the billing host, issued today:\n" + pem + "\nKeep it safe.\n";
         }},
        {"bare-base64", [](const std::string& pem) { return BareBase64(pem, "\n"); }},
        {"bare-base64-one-line", [](const std::string& pem) { return BareBase64(pem, ""); }},
    };
    return variants;
}

// Decodes a Base64 result of the library and reports its byte count through size, so a caller can
// check that it is exactly k bytes. The tests expect the failure value, the empty text, to give 0.
std::string Decoded(const char* base64, std::size_t& size) {
    const Bytes bytes = FromBase64(base64);
    size = bytes.size();
    return bytes;
}

// Frees a handle at the end of a scope; every successful import in these tests is released.
struct Handle {
    // 0 stands for no key. The destructor then skips rsa_Free, so a failed import is never freed.
    KeyHandle value;
    explicit Handle(KeyHandle h) : value(h) {}
    ~Handle() {
        if (value != 0) {
            rsa_Free(value);
        }
    }
    // Copying is deleted so that two Handle objects can never free the same key.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Runs once for each entry of AllKeys. The instantiation below names each run after key.name.
class KeyInterop : public ::testing::TestWithParam<KeySpec> {};

// Every form and layout of the key imports, and each works in all four directions with openssl.
// Under FIPS a key below 2048 bits still decrypts and verifies, and signs and encrypts nothing.
TEST_P(KeyInterop, EveryFormEveryDirection) {
    const KeySpec& key = GetParam();
    // Rounds up to whole bytes: 1025 bits give (1025 + 7) / 8 = 129 bytes, 2047 bits give 256.
    const std::size_t k = (static_cast<std::size_t>(key.bits) + 7) / 8;
    const bool signsAndEncrypts = qarvex::SignsEncryptsAndGeneratesAt(key.bits);
    ScratchDir dir;
    const Openssl peer{dir};
    const std::string spki = Path(key.name, "spki");
    const std::string pkcs8 = Path(key.name, "pkcs8");
    // The message holds bytes above 0x7F but no zero byte, because the library reads its inputs as
    // C strings.
    const Bytes message = "interop " + key.name + " \xE9t\xE9 \x80\xFF";

    bool ok = false;
    // The peer's ciphertext and signature are made once and reused for every form and variant
    // below. ok is passed by reference and checked after each call.
    const Bytes peerCiphertext = peer.Encrypt(spki, message, ok);
    ASSERT_TRUE(ok);
    const Bytes peerSignature = peer.Sign(pkcs8, message, ok);
    ASSERT_TRUE(ok);

    int privateImports = 0;
    int publicImports = 0;
    // Private forms: pkcs1 (RSA PRIVATE KEY) and pkcs8 (PRIVATE KEY). Each of the five layouts of
    // each form goes through all four directions.
    for (const std::string form : {"pkcs1", "pkcs8"}) {
        const std::string text = ReadFile(Path(key.name, form));
        for (const Variant& variant : Variants()) {
            SCOPED_TRACE(form + "/" + variant.name);
            const std::string input = variant.apply(text);
            // EXPECT rather than ASSERT, so a wrongly accepted public import is reported and the
            // private checks still run.
            EXPECT_EQ(rsa_SetPuKey(input.c_str()), 0u) << "a private key is not a public key";
            Handle h(rsa_SetPiKey(input.c_str()));
            // A failed import ends the whole test here, because every call below would only repeat
            // the failure value.
            ASSERT_NE(h.value, 0u);
            // openssl encrypts, the library decrypts.
            EXPECT_EQ(std::string(rsa_PiDec(h.value, ToBase64(peerCiphertext).c_str())), message);
            // the library signs, openssl verifies.
            std::size_t size = 0;
            const Bytes signature = Decoded(rsa_Sign(h.value, message.c_str()), size);
            // For a 2048-bit key this is 256 bytes. Where FIPS refuses signing, the empty text
            // decodes to 0 bytes.
            EXPECT_EQ(size, signsAndEncrypts ? k : 0);
            EXPECT_EQ(peer.Verify(spki, message, signature), signsAndEncrypts);
            // PKCS #1 v1.5 signatures are deterministic: byte for byte openssl's own.
            if (signsAndEncrypts) {
                // peerSignature came from the pkcs8 file of the same key, so both must be the same
                // bytes whatever form or layout was imported.
                EXPECT_EQ(signature, peerSignature);
            }
            // a private handle encrypts and verifies with its public half.
            if (signsAndEncrypts) {
                // A private handle also encrypts under its public half. openssl then decrypts with
                // the pkcs8 file.
                EXPECT_EQ(peer.Decrypt(pkcs8, FromBase64(rsa_PuEnc(h.value, message.c_str())), ok),
                          message);
            } else {
                EXPECT_STREQ(rsa_PuEnc(h.value, message.c_str()), "");
            }
            // A private handle verifies as well. This check runs even under FIPS, which still
            // allows verifying.
            EXPECT_EQ(rsa_Check(h.value, message.c_str(), ToBase64(peerSignature).c_str()), 1);
            // Counted for the matrix line. With both forms and five layouts, a full pass gives 10.
            ++privateImports;
        }
    }
    // Public forms: pkcs1pub (RSA PUBLIC KEY) and spki (PUBLIC KEY). Each must be refused as a
    // private key and accepted as a public one.
    for (const std::string form : {"pkcs1pub", "spki"}) {
        const std::string text = ReadFile(Path(key.name, form));
        for (const Variant& variant : Variants()) {
            SCOPED_TRACE(form + "/" + variant.name);
            const std::string input = variant.apply(text);
            EXPECT_EQ(rsa_SetPiKey(input.c_str()), 0u) << "a public key is not a private key";
            Handle h(rsa_SetPuKey(input.c_str()));
            ASSERT_NE(h.value, 0u);
            // the library encrypts, openssl decrypts.
            std::size_t size = 0;
            // The library's ciphertext must be exactly k bytes. Its content is checked through
            // openssl, because the encryption is randomized.
            const Bytes ciphertext = Decoded(rsa_PuEnc(h.value, message.c_str()), size);
            EXPECT_EQ(size, signsAndEncrypts ? k : 0);
            if (signsAndEncrypts) {
                // ok is still set from the calls above, so the EXPECT_TRUE below tells whether
                // this decryption itself worked.
                EXPECT_EQ(peer.Decrypt(pkcs8, ciphertext, ok), message);
                EXPECT_TRUE(ok);
            }
            // openssl signs, the library verifies.
            EXPECT_EQ(rsa_Check(h.value, message.c_str(), ToBase64(peerSignature).c_str()), 1);
            // a public handle neither decrypts nor signs.
            EXPECT_STREQ(rsa_PiDec(h.value, ToBase64(peerCiphertext).c_str()), "");
            // The failure value is the empty text, not a null pointer; EXPECT_STREQ would fail on
            // null.
            EXPECT_STREQ(rsa_Sign(h.value, message.c_str()), "");
            ++publicImports;
        }
    }
    // Prints one line per key. The layout count comes from Variants().size(), so the line stays
    // right if a variant is added.
    std::printf(
        "[matrix] %s: %d private imports (RSA PRIVATE KEY, PRIVATE KEY x %zu layouts): openssl "
        "encrypt -> rsa_PiDec, rsa_Sign -> openssl verify, rsa_PuEnc -> openssl decrypt, openssl "
        "sign -> rsa_Check; %d public imports (RSA PUBLIC KEY, PUBLIC KEY x %zu layouts): "
        "rsa_PuEnc -> openssl decrypt, openssl sign -> rsa_Check\n",
        key.name.c_str(), privateImports, Variants().size(), publicImports, Variants().size());
}

// PKCS #1 v1.5 encryption takes at most k - 11 bytes, and the library never splits a text.
TEST_P(KeyInterop, MessageLengthLimit) {
    const KeySpec& key = GetParam();
    // k - 11 is the PKCS #1 v1.5 limit for one block. A 2048-bit key takes 245 bytes, a 1025-bit
    // key (k = 129) takes 118.
    const std::size_t k = (static_cast<std::size_t>(key.bits) + 7) / 8;
    ScratchDir dir;
    const Openssl peer{dir};
    Handle pub(rsa_SetPuKey(ReadFile(Path(key.name, "spki")).c_str()));
    Handle priv(rsa_SetPiKey(ReadFile(Path(key.name, "pkcs8")).c_str()));
    ASSERT_NE(pub.value, 0u);
    ASSERT_NE(priv.value, 0u);

    // Filled with 'L', so there is no zero byte and the library sees all k - 11 bytes.
    const Bytes longest(k - 11, 'L');
    const std::string ciphertext = rsa_PuEnc(pub.value, longest.c_str());
    // Where FIPS refuses encrypting at this size, the empty result is the whole check, and the
    // longer text is not tried.
    if (!qarvex::SignsEncryptsAndGeneratesAt(key.bits)) {
        EXPECT_EQ(ciphertext, "") << "FIPS encrypts with 2048 bits and up only";
        return;
    }
    ASSERT_FALSE(ciphertext.empty());
    bool ok = false;
    // openssl must decrypt the ciphertext to the very same bytes, and so must the library itself.
    EXPECT_EQ(peer.Decrypt(Path(key.name, "pkcs8"), FromBase64(ciphertext), ok), longest);
    EXPECT_EQ(std::string(rsa_PiDec(priv.value, ciphertext.c_str())), longest);

    // One byte over the limit: the library refuses the text instead of splitting it into blocks.
    const Bytes tooLong(k - 11 + 1, 'L');
    const char* refused = rsa_PuEnc(pub.value, tooLong.c_str());
    // Checked apart from the content, so a null return shows as its own failure.
    ASSERT_NE(refused, nullptr);
    EXPECT_STREQ(refused, "");
}

std::vector<KeySpec> AllKeys() {
    // Each name is a file stem for Path and also the test name. The names must therefore stay
    // letters, digits and underscores.
    return {{"openssl_1024_e3", 1024},
            {"openssl_1024_e65537", 1024},
            {"openssl_2048_e3", 2048},
            {"openssl_2048_e65537", 2048},
            {"openssl_3072_e3", 3072},
            {"openssl_3072_e65537", 3072},
            {"openssl_4096_e3", 4096},
            {"openssl_4096_e65537", 4096},
            {"python_2048_e65537", 2048},
            {"python_3072_e3", 3072},
            // Moduli of an odd number of bytes, and bit lengths that are not whole bytes.
            {"width_1025", 1025},
            {"width_1027", 1027},
            {"width_1031", 1031},
            {"width_1032", 1032},
            {"width_2047", 2047},
            {"width_2056", 2056},
            {"width_3000", 3000},
            {"width_3001", 3001},
            {"width_4104", 4104}};
}

// The lambda turns each KeySpec into its test name, for example
// Keys/KeyInterop.EveryFormEveryDirection/openssl_2048_e3.
INSTANTIATE_TEST_SUITE_P(Keys, KeyInterop, ::testing::ValuesIn(AllKeys()),
                         [](const auto& param) { return param.param.name; });

// --- Every result is exactly k bytes, also when its big-endian form starts with 0x00 ---

// signature_leading_zero_2048.pem signs "message 0" .. "message 399" with at least one
// signature whose first byte is 0x00 (deterministic); dropping or adding a zero byte in the
// byte order crossing shows here.
TEST(FixedWidth, SignaturesAndCiphertextsAreAlwaysKBytes) {
    // A 2048-bit key, so k = 256 and every signature and ciphertext must decode to 256 bytes.
    const std::string fixture = std::string(QARVEX_TEST_DATA) + "/keys/signature_leading_zero_2048";
    ScratchDir dir;
    const Openssl peer{dir};
    Handle priv(rsa_SetPiKey(ReadFile(fixture + ".pem").c_str()));
    Handle pub(rsa_SetPuKey(ReadFile(fixture + ".pub.pem").c_str()));
    ASSERT_NE(priv.value, 0u);
    ASSERT_NE(pub.value, 0u);

    int leadingZeroSignatures = 0;
    int leadingZeroCiphertexts = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string message = "message " + std::to_string(i);
        SCOPED_TRACE(message);
        const std::string signature = rsa_Sign(priv.value, message.c_str());
        const Bytes sig = FromBase64(signature);
        // ASSERT stops at the first wrong length, so later cases cannot index a short buffer.
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_EQ(rsa_Check(pub.value, message.c_str(), signature.c_str()), 1);
        // A signature whose first byte is zero is also handed to openssl, which must accept
        // exactly these 256 bytes.
        if (sig[0] == '\0') {
            ++leadingZeroSignatures;
            EXPECT_TRUE(peer.Verify(fixture + ".pub.pem", message, sig));
        }
        // Ciphertexts are randomized, so their count of leading zeros changes from run to run.
        // Only the deterministic signatures must reach the EXPECT_GE below.
        const std::string ciphertext = rsa_PuEnc(pub.value, message.c_str());
        const Bytes ct = FromBase64(ciphertext);
        ASSERT_EQ(ct.size(), 256u);
        EXPECT_EQ(std::string(rsa_PiDec(priv.value, ciphertext.c_str())), message);
        if (ct[0] == '\0') {
            ++leadingZeroCiphertexts;
            bool ok = false;
            // openssl gets the full 256 bytes, leading zero included, and must decrypt them to the
            // message.
            EXPECT_EQ(peer.Decrypt(fixture + ".pem", ct, ok), message);
        }
    }
    std::printf("[fixed-width] 400 signatures (%d start with 0x00), 400 ciphertexts (%d)\n",
                leadingZeroSignatures, leadingZeroCiphertexts);
    EXPECT_GE(leadingZeroSignatures, 1) << "the fixture no longer covers the leading zero";
}

// --- Edge cases at the boundary ---

class Boundary : public ::testing::Test {
  protected:
    // pub_ comes from spki and priv_ from pkcs1. An ASSERT failure in SetUp skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        pub_ = rsa_SetPuKey(ReadFile(Path(kKey, "spki")).c_str());
        priv_ = rsa_SetPiKey(ReadFile(Path(kKey, "pkcs1")).c_str());
        ASSERT_NE(pub_, 0u);
        ASSERT_NE(priv_, 0u);
    }
    // rsa_Free(0) gives 0 (see UnusableHandlesGiveFailureValues), so this is harmless after a
    // failed import.
    void TearDown() override {
        rsa_Free(pub_);
        rsa_Free(priv_);
    }
    // A 2048-bit key: this is why the Boundary tests compare sizes with 256.
    static constexpr const char* kKey = "openssl_2048_e65537";
    KeyHandle pub_ = 0;
    KeyHandle priv_ = 0;
};

TEST_F(Boundary, NullAndEmptyTextsAreTheEmptyMessage) {
    ScratchDir dir;
    const Openssl peer{dir};
    // Both null and "" must behave as the empty message: a full 256-byte ciphertext that openssl
    // decrypts to "", and a signature of "" that openssl accepts.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        const std::string ciphertext = rsa_PuEnc(pub_, text);
        ASSERT_EQ(FromBase64(ciphertext).size(), 256u);
        bool ok = false;
        EXPECT_EQ(peer.Decrypt(Path(kKey, "pkcs8"), FromBase64(ciphertext), ok), "");
        EXPECT_TRUE(ok);
        // Decrypting it gives "", the same text as the failure value. That is why openssl is
        // checked first, since only it can tell a real empty message from a failure.
        const char* plaintext = rsa_PiDec(priv_, ciphertext.c_str());
        ASSERT_NE(plaintext, nullptr);
        EXPECT_STREQ(plaintext, "");

        const std::string signature = rsa_Sign(priv_, text);
        EXPECT_TRUE(peer.Verify(Path(kKey, "spki"), "", FromBase64(signature)));
        EXPECT_EQ(rsa_Check(pub_, text, signature.c_str()), 1);
    }
    // A missing or empty signature is refused with 0, never read as a valid one.
    EXPECT_EQ(rsa_Check(pub_, "x", nullptr), 0);
    EXPECT_EQ(rsa_Check(pub_, "x", ""), 0);
    EXPECT_EQ(rsa_SetPuKey(nullptr), 0u);
    EXPECT_EQ(rsa_SetPiKey(""), 0u);
    EXPECT_STREQ(rsa_PiDec(priv_, nullptr), "");
}

TEST_F(Boundary, UnusableHandlesGiveFailureValues) {
    // This handle is freed at once, so it checks a value that was valid earlier.
    const KeyHandle freed = rsa_SetPuKey(ReadFile(Path(kKey, "spki")).c_str());
    ASSERT_NE(freed, 0u);
    ASSERT_EQ(rsa_Free(freed), 1);
    // The signature and ciphertext come from live keys, so each failure in the loop can only come
    // from the handle.
    const std::string signature = rsa_Sign(priv_, "text");
    ASSERT_FALSE(signature.empty());
    const std::string ciphertext = rsa_PuEnc(pub_, "text");
    ASSERT_FALSE(ciphertext.empty());
    // 0, the handle freed above, 0x12345678 and the all-ones value. Each must give non-null empty
    // texts, a Check of 0 and a Free of 0.
    for (const KeyHandle handle : {KeyHandle{0}, freed, KeyHandle{0x12345678}, ~KeyHandle{0}}) {
        SCOPED_TRACE(handle);
        const char* encrypted = rsa_PuEnc(handle, "text");
        ASSERT_NE(encrypted, nullptr);
        EXPECT_STREQ(encrypted, "");
        const char* decrypted = rsa_PiDec(handle, ciphertext.c_str());
        ASSERT_NE(decrypted, nullptr);
        EXPECT_STREQ(decrypted, "");
        const char* signed_ = rsa_Sign(handle, "text");
        ASSERT_NE(signed_, nullptr);
        EXPECT_STREQ(signed_, "");
        EXPECT_EQ(rsa_Check(handle, "text", signature.c_str()), 0);
        // Freeing twice included: the handle freed above also gives 0 here.
        EXPECT_EQ(rsa_Free(handle), 0);
    }
}

TEST_F(Boundary, EncryptionIsRandomizedAndSigningDeterministic) {
    const std::string first = rsa_PuEnc(pub_, "same text");
    const std::string second = rsa_PuEnc(pub_, "same text");
    // PKCS #1 v1.5 encryption uses random padding, so the same text must give a different
    // ciphertext each time. Both must still decrypt.
    EXPECT_NE(first, second);
    EXPECT_EQ(std::string(rsa_PiDec(priv_, first.c_str())), "same text");
    EXPECT_EQ(std::string(rsa_PiDec(priv_, second.c_str())), "same text");
    // Copied to a std::string first, so the comparison does not depend on how long the library
    // keeps its returned text.
    const std::string signature = rsa_Sign(priv_, "same text");
    EXPECT_EQ(std::string(rsa_Sign(priv_, "same text")), signature);
}

TEST_F(Boundary, TamperedInputsAreRefused) {
    const std::string signature = rsa_Sign(priv_, "pay 100");
    EXPECT_EQ(rsa_Check(pub_, "pay 100", signature.c_str()), 1);
    EXPECT_EQ(rsa_Check(pub_, "pay 900", signature.c_str()), 0);
    Bytes sig = FromBase64(signature);
    // Flips the lowest bit of one byte in the middle of the 256-byte signature, and nothing else.
    sig[100] = static_cast<char>(sig[100] ^ 0x01);
    EXPECT_EQ(rsa_Check(pub_, "pay 100", ToBase64(sig).c_str()), 0);

    // Another key's signature.
    Handle other(rsa_SetPiKey(ReadFile(Path("python_2048_e65537", "pkcs1")).c_str()));
    ASSERT_NE(other.value, 0u);
    // The other key's result is passed straight in. A signature that is valid, but under another
    // 2048-bit key, must still give 0.
    EXPECT_EQ(rsa_Check(pub_, "pay 100", rsa_Sign(other.value, "pay 100")), 0);

    // One block, exactly k bytes: a ciphertext with a byte more or less is refused.
    const Bytes ct = FromBase64(rsa_PuEnc(pub_, "secret"));
    // 255 bytes, then 257 with a zero in front. Neither is exactly k bytes long, so both must be
    // refused.
    EXPECT_STREQ(rsa_PiDec(priv_, ToBase64(ct.substr(1)).c_str()), "");
    EXPECT_STREQ(rsa_PiDec(priv_, ToBase64(std::string(1, '\0') + ct).c_str()), "");
    EXPECT_EQ(std::string(rsa_PiDec(priv_, ToBase64(ct).c_str())), "secret");
    // Made for another key: the padding check fails.
    EXPECT_STREQ(rsa_PiDec(other.value, ToBase64(ct).c_str()), "");
}

// A ciphertext is exactly k bytes, also when it starts with 0x00: that byte is neither
// dropped nor optional.
TEST_F(Boundary, CiphertextWithLeadingZeroByte) {
    // A stored fixture whose 256-byte ciphertext starts with 0x00. It is checked by both ASSERTs
    // below before it is used.
    const std::string ciphertext = ReadFile(DataDir() + "/" + kKey + ".leading_zero_ct.b64");
    const Bytes ct = FromBase64(ciphertext);
    ASSERT_EQ(ct.size(), 256u);
    ASSERT_EQ(ct[0], '\0');
    ScratchDir dir;
    bool ok = false;
    EXPECT_EQ(Openssl{dir}.Decrypt(Path(kKey, "pkcs8"), ct, ok), "leading zero");
    EXPECT_EQ(std::string(rsa_PiDec(priv_, ciphertext.c_str())), "leading zero");
    // Without its leading zero it is 255 bytes, which must be refused, not padded back to 256.
    EXPECT_STREQ(rsa_PiDec(priv_, ToBase64(ct.substr(1)).c_str()), "");
}

// A plaintext holding a zero byte comes back cut there: the result is a text.
TEST_F(Boundary, PlaintextIsCutAtItsFirstZeroByte) {
    ScratchDir dir;
    const Openssl peer{dir};
    bool ok = false;
    // The explicit length 12 keeps the bytes after the zero, because a plain literal would stop at
    // it: 6 bytes, one zero, then 5 more.
    const Bytes ct = peer.Encrypt(Path(kKey, "spki"), Bytes("before\0after", 12), ok);
    ASSERT_TRUE(ok);
    // The library returns a C string, so the host sees only the 6 bytes before the zero.
    EXPECT_EQ(std::string(rsa_PiDec(priv_, ToBase64(ct).c_str())), "before");
}

// Structures whose DER is cut short, and a real key whose exponent does not fit in 32 bits.
TEST(ImportRefusal, TruncatedDerAndWideExponent) {
    // Each public and private form, with the PEM label that Armor must put back and the import
    // function that applies to it.
    for (const auto& [form, label, isPrivate] :
         {std::tuple{"spki", "PUBLIC KEY", false}, std::tuple{"pkcs1pub", "RSA PUBLIC KEY", false},
          std::tuple{"pkcs1", "RSA PRIVATE KEY", true}, std::tuple{"pkcs8", "PRIVATE KEY", true}}) {
        SCOPED_TRACE(form);
        // Removes the armor, joins the body into one line and decodes it to the raw DER.
        const Bytes der = FromBase64(BareBase64(ReadFile(Path("openssl_1024_e65537", form)), ""));
        // The outer length now runs past the end of the bytes.
        const std::string truncated = Armor(label, der.substr(0, der.size() - 7));
        // Both import functions take the same argument and return a KeyHandle, so one pointer can
        // stand for either.
        const auto import = isPrivate ? rsa_SetPiKey : rsa_SetPuKey;
        EXPECT_EQ(import(truncated.c_str()), 0u);
        // The same DER armored again must import. This shows that only the 7 missing bytes caused
        // the refusal above.
        Handle whole(import(Armor(label, der).c_str()));
        EXPECT_NE(whole.value, 0u);

        const std::string wide = ReadFile(Path("wide_exponent_1024", form));
        EXPECT_EQ(import(wide.c_str()), 0u) << "the exponent 2^32 + 1 would be cut to 1";
    }
}

// One number of a real key changed (prepare.py writes them): only numbers that form the key
// import, and another inverse of e below n signs as the key does.
TEST(ImportRefusal, PrivateNumbersThatDoNotFormTheKey) {
    ScratchDir dir;
    const Openssl peer{dir};
    const std::string key = "openssl_2048_e65537";
    const struct {
        const char* change;
        bool imports;
    } cases[] = {
        {"as_made", true},
        {"d_mod_lambda_plus_lambda", true},
        {"d_plus_2", false},
        {"exponent1_plus_2", false},
        {"exponent1_plus_p_minus_1", false},
        {"coefficient_plus_2", false},
        {"coefficient_plus_p", false},
        {"prime1_plus_2", false},
    };
    bool ok = false;
    // openssl's signature of "text" with the unchanged key. Signing is deterministic, so any
    // variant that imports must give exactly these bytes.
    const Bytes expected = peer.Sign(Path(key, "pkcs8"), "text", ok);
    ASSERT_TRUE(ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // For example "as_made" reads openssl_2048_e65537.numbers_as_made.pem. An empty read would
        // turn into a failed import, so it is stopped before that.
        const std::string pem = ReadFile(Path(key, std::string("numbers_") + c.change));
        ASSERT_FALSE(pem.empty());
        Handle handle(rsa_SetPiKey(pem.c_str()));
        EXPECT_EQ(handle.value != 0, c.imports);
        if (handle.value != 0) {
            EXPECT_EQ(FromBase64(rsa_Sign(handle.value, "text")), expected);
        }
    }
}

// --- Wycheproof ---

struct VectorKey {
    // Each file keeps its own order. The verify files hold spki then pkcs1pub. The decrypt files
    // hold pkcs8 then pkcs1. The sign files hold pkcs1, pkcs8, spki and then either a marker such
    // as "unbalanced" or something else.
    std::vector<std::string> der;  // Base64 DER, in the order the converter wrote them
};

// ran counts the cases that were tried. passed counts those where every handle gave the expected
// answer. skipped counts those left out because their message holds a zero byte.
struct Counts {
    int ran = 0;
    int passed = 0;
    int skipped = 0;
};

// Reads "key ..." and "case tcId expect msgHex base64" lines, calling back per case.
void ForEachCase(const std::string& file, const std::function<void(const VectorKey&)>& onKey,
                 const std::function<void(int, int, const Bytes&, const std::string&)>& onCase) {
    // Lines are read in file order, so each case uses the handles made from the nearest "key" line
    // above it. A line that starts with any other word is ignored.
    std::istringstream in(ReadFile(DataDir() + "/" + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "key") {
            VectorKey key;
            std::string der;
            while (fields >> der) {
                key.der.push_back(der);
            }
            onKey(key);
        } else if (kind == "case") {
            int id = 0;
            int expect = 0;
            std::string msg;
            std::string b64;
            // A line like "case 12 1 <hex> <b64>" gives id 12 and expect 1. A lone "-" in the last
            // field stands for an empty Base64 value.
            fields >> id >> expect >> msg >> b64;
            onCase(id, expect, FromHex(msg), b64 == "-" ? "" : b64);
        }
    }
}

void Report(const std::string& file, const Counts& c) {
    std::printf("[wycheproof] %s: ran %d, passed %d, skipped %d (message holds a zero byte)\n",
                file.c_str(), c.ran, c.passed, c.skipped);
}

// The library reads messages as C strings. A message holding a zero byte would reach it cut short,
// so such cases cannot be asked.
bool HoldsZero(const Bytes& message) {
    return message.find('\0') != Bytes::npos;
}

class WycheproofVerify : public ::testing::TestWithParam<std::string> {};

// Each group's key imported as SubjectPublicKeyInfo and as PKCS #1; strict verification.
TEST_P(WycheproofVerify, Sha256Pkcs1Signatures) {
    Counts counts;
    std::vector<KeyHandle> handles;
    ForEachCase(
        GetParam(),
        [&](const VectorKey& key) {
            // The previous group's handles are freed before the new key replaces them. The last
            // group's handles are freed after ForEachCase returns.
            for (KeyHandle h : handles)
                rsa_Free(h);
            handles = {rsa_SetPuKey(Armor("PUBLIC KEY", FromBase64(key.der[0])).c_str()),
                       rsa_SetPuKey(Armor("RSA PUBLIC KEY", FromBase64(key.der[1])).c_str())};
            EXPECT_NE(handles[0], 0u);
            EXPECT_NE(handles[1], 0u);
        },
        [&](int id, int expect, const Bytes& message, const std::string& signature) {
            if (HoldsZero(message)) {
                ++counts.skipped;
                return;
            }
            ++counts.ran;
            bool all = true;
            for (KeyHandle h : handles) {
                // Both layouts of the same key must give the Wycheproof answer, 1 for valid and 0
                // for invalid.
                const int got = rsa_Check(h, message.c_str(), signature.c_str());
                EXPECT_EQ(got, expect) << "tcId " << id;
                all = all && got == expect;
            }
            counts.passed += all ? 1 : 0;
        });
    for (KeyHandle h : handles)
        rsa_Free(h);
    Report(GetParam(), counts);
    // Guards against a missing or empty vector file passing with no case run.
    EXPECT_GT(counts.ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofVerify,
                         ::testing::Values("rsa_signature_2048_sha256_test.txt",
                                           "rsa_signature_3072_sha256_test.txt",
                                           "rsa_signature_4096_sha256_test.txt",
                                           "rsa_signature_8192_sha256_test.txt",
                                           "rsa_signature_test.txt"),
                         [](const auto& param) {
                             // Drops the four characters of ".txt" and turns any other dots into
                             // underscores, since test names must not contain them.
                             std::string name = param.param.substr(0, param.param.size() - 4);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

class WycheproofDecrypt : public ::testing::TestWithParam<std::string> {};

// Each group's key imported as PKCS #8 and as PKCS #1. A valid case gives its message up to
// the first zero byte; an invalid one gives the empty text.
TEST_P(WycheproofDecrypt, Pkcs1Decryption) {
    Counts counts;
    std::vector<KeyHandle> handles;
    ForEachCase(
        GetParam(),
        [&](const VectorKey& key) {
            for (KeyHandle h : handles)
                rsa_Free(h);
            handles = {rsa_SetPiKey(Armor("PRIVATE KEY", FromBase64(key.der[0])).c_str()),
                       rsa_SetPiKey(Armor("RSA PRIVATE KEY", FromBase64(key.der[1])).c_str())};
            EXPECT_NE(handles[0], 0u);
            EXPECT_NE(handles[1], 0u);
        },
        [&](int id, int expect, const Bytes& message, const std::string& ciphertext) {
            ++counts.ran;
            // A valid case expects the message up to its first zero byte. With no zero, find gives
            // npos and substr keeps the whole message. An invalid case expects "", which the
            // library also gives for a valid empty message.
            const std::string wanted = expect == 1 ? message.substr(0, message.find('\0')) : "";
            bool all = true;
            for (KeyHandle h : handles) {
                const std::string got = rsa_PiDec(h, ciphertext.c_str());
                EXPECT_EQ(got, wanted) << "tcId " << id;
                all = all && got == wanted;
            }
            counts.passed += all ? 1 : 0;
        });
    for (KeyHandle h : handles)
        rsa_Free(h);
    Report(GetParam(), counts);
    EXPECT_GT(counts.ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofDecrypt,
                         ::testing::Values("rsa_pkcs1_2048_test.txt", "rsa_pkcs1_3072_test.txt",
                                           "rsa_pkcs1_4096_test.txt"),
                         [](const auto& param) {
                             return param.param.substr(0, param.param.size() - 4);
                         });

class WycheproofSign : public ::testing::TestWithParam<std::string> {};

// PKCS #1 v1.5 signatures are deterministic: the library must give the vector's exact bytes,
// from the key as PKCS #1 and as PKCS #8, and accept them under the public key. A key whose
// primes differ in length has no place in the platform's private key blob: its import is
// refused, and only the verification of its cases runs.
// Under FIPS the keys below 2048 bits sign nothing (the empty text) and still verify.
TEST_P(WycheproofSign, Sha256Pkcs1SignatureGeneration) {
    // Reads the number after "rsa_pkcs1_". For "rsa_pkcs1_1536_sig_gen_test.txt", stoi stops at
    // the '_' after 1536.
    const int bits = std::stoi(GetParam().substr(std::string_view("rsa_pkcs1_").size()));
    const bool signs = qarvex::SignsEncryptsAndGeneratesAt(bits);
    Counts counts;
    int verifyOnly = 0;
    std::vector<KeyHandle> handles;
    KeyHandle pub = 0;
    ForEachCase(
        GetParam(),
        [&](const VectorKey& key) {
            for (KeyHandle h : handles)
                rsa_Free(h);
            // pub is still 0 before the first key; rsa_Free(0) just gives 0.
            rsa_Free(pub);
            handles = {rsa_SetPiKey(Armor("RSA PRIVATE KEY", FromBase64(key.der[0])).c_str()),
                       rsa_SetPiKey(Armor("PRIVATE KEY", FromBase64(key.der[1])).c_str())};
            pub = rsa_SetPuKey(Armor("PUBLIC KEY", FromBase64(key.der[2])).c_str());
            EXPECT_NE(pub, 0u);
            // Such a key must be refused in both private layouts. Clearing the handles means its
            // cases only verify, and the zero handles are never freed.
            if (key.der[3] == "unbalanced") {
                EXPECT_EQ(handles[0], 0u);
                EXPECT_EQ(handles[1], 0u);
                handles.clear();
            } else {
                EXPECT_NE(handles[0], 0u);
                EXPECT_NE(handles[1], 0u);
            }
        },
        [&](int id, int, const Bytes& message, const std::string& signature) {
            if (HoldsZero(message)) {
                ++counts.skipped;
                return;
            }
            ++counts.ran;
            verifyOnly += handles.empty() ? 1 : 0;
            bool all = true;
            // Where FIPS refuses signing at this size, each private handle must give the empty
            // text instead of the vector's signature.
            const std::string wanted = signs ? signature : "";
            for (KeyHandle h : handles) {
                const std::string got = rsa_Sign(h, message.c_str());
                EXPECT_EQ(got, wanted) << "tcId " << id;
                all = all && got == wanted;
            }
            const int accepted = rsa_Check(pub, message.c_str(), signature.c_str());
            EXPECT_EQ(accepted, 1) << "tcId " << id;
            counts.passed += all && accepted == 1 ? 1 : 0;
        });
    for (KeyHandle h : handles)
        rsa_Free(h);
    rsa_Free(pub);
    Report(GetParam(), counts);
    std::printf("[wycheproof] %s: %d of them verified only (key with unbalanced primes)\n",
                GetParam().c_str(), verifyOnly);
    EXPECT_GT(counts.ran, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofSign,
    ::testing::Values("rsa_pkcs1_1024_sig_gen_test.txt", "rsa_pkcs1_1536_sig_gen_test.txt",
                      "rsa_pkcs1_2048_sig_gen_test.txt", "rsa_pkcs1_3072_sig_gen_test.txt",
                      "rsa_pkcs1_4096_sig_gen_test.txt"),
    [](const auto& param) { return param.param.substr(0, param.param.size() - 4); });

}  // namespace
}  // namespace interop
