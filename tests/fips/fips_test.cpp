// The FIPS provider's limits as a host sees them. Under a configuration that makes the FIPS
// provider libcrypto's only source of algorithms (QARVEX_EXPECT_FIPS set), what the provider
// refuses gives the failure value, never a result computed elsewhere: RSA keys below 2048 bits
// neither sign, nor encrypt, nor get generated, and keys below 1024 bits neither verify nor
// decrypt. What it allows works as always: 2048-bit keys and up for everything; 1024-bit keys
// still verify and decrypt. Without FIPS, all of it succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/test_fips.h"
#include "qarvex.h"

namespace {

namespace fs = std::filesystem;

using qarvex::FipsRun;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class Folder {
  public:
    Folder() : path_(fs::temp_directory_path() / ("qarvex-fips-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(FipsLimits, KeysOf2048BitsAndUpDoEverything) {
    Folder folder;
    const fs::path pub = folder.path() / "pub.pem";
    const fs::path priv = folder.path() / "priv.pem";
    ASSERT_EQ(rsa_GetKey(2048, pub.c_str(), priv.c_str()), 1);
    const KeyHandle publicKey = rsa_SetPuKey(ReadFile(pub).c_str());
    const KeyHandle privateKey = rsa_SetPiKey(ReadFile(priv).c_str());
    ASSERT_NE(publicKey, 0u);
    ASSERT_NE(privateKey, 0u);
    const std::string signature = rsa_Sign(privateKey, "text");
    EXPECT_EQ(rsa_Check(publicKey, "text", signature.c_str()), 1);
    EXPECT_EQ(rsa_Check(publicKey, "other", signature.c_str()), 0);
    const std::string cipher = rsa_PuEnc(publicKey, "text");
    EXPECT_STREQ(rsa_PiDec(privateKey, cipher.c_str()), "text");
    EXPECT_EQ(rsa_Free(publicKey), 1);
    EXPECT_EQ(rsa_Free(privateKey), 1);
}

TEST(FipsLimits, SmallKeysAreGeneratedOnlyOutsideFips) {
    Folder folder;
    const fs::path pub = folder.path() / "pub.pem";
    const fs::path priv = folder.path() / "priv.pem";
    for (const int bits : {512, 1024, 1536}) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(rsa_GetKey(bits, pub.c_str(), priv.c_str()), FipsRun() ? 0 : 1);
        EXPECT_EQ(fs::exists(pub), !FipsRun());
        EXPECT_EQ(fs::exists(priv), !FipsRun());
        fs::remove(pub);
        fs::remove(priv);
    }
}

// Keys below 2048 bits, each with its PKCS #1 v1.5 SHA-256 signature of "message 0"
// (deterministic; `openssl dgst -sha256 -sign`) and "a secret" encrypted to it (`openssl
// pkeyutl -encrypt`). FIPS keeps 1024 bits and up for the legacy uses (verifying, decrypting)
// and refuses below 2048 the ones that protect new data (signing, encrypting); below 1024 it
// refuses everything but the import.
struct SmallKey {
    const char* fixture;
    const char* signature;
    const char* ciphertext;
    bool fipsVerifiesAndDecrypts;
};

constexpr const char* kMessage = "message 0";
constexpr SmallKey kSmallKeys[] = {
    {"/keys/below_fips_floor_768",
     "Lps9nDyEar/"
     "3u0Mti8FN67FG8tTTrS5NEfqmGYoy+uNPPMMeQjlJNkrHInOV6pXBKV6g7lnyeVzDxyejVKWk1hfnPb9pzpYX"
     "+RsghzCpCzQBMON0r4SYimdjD1OFzRhL",
     "YYrQZck3RUSYEsGT6O2nqPZWU7vw6ZM+JT7A7wMD+4z0nUPqAG/"
     "h96JyirkZ9TQqcptF0UlZ46jTc8oSbBLhtjoy9RqtTzmA"
     "bQKom5Kjlinv1wQGfzU5imJCsV8U9euV",
     false},
    {"/keys/signature_leading_zero_1024",
     "Vvv8TCJtgAJwGFv7YZmi2s5B180tWHI+bFtBw+A2Me7J3h7K9Ydn/lmzT7RdJZ+oXy5psKe/"
     "DAepPNqbuRIj4aVf+pkuWI2c6eLYhUpWC3CPqq3k8dRYbbFYYYRVqB9pW+"
     "vtE1ex0WFIJndyFCULRfUfFbOB67DlET9krYxQrFE=",
     "dW4pCel4tWhIZo4pL/GWYL/"
     "EJ7DZOFNQgsWqWo79TgeflgVM1PwgrZIYFs87vXwAvlbmDRrHd3uoWRT5sjb+"
     "KFwflcr3lsG582PWpbmEzvLcTvM3QbVxbVmlrZosQ+eBoIKWtCQpaZIwldI9zeWFFiWOH4dwGTCpoEfISq0r/nM=",
     true},
};

TEST(FipsLimits, KeysBelow2048BitsWorkOutsideFipsAndOnlyForLegacyUsesInside) {
    for (const SmallKey& key : kSmallKeys) {
        SCOPED_TRACE(key.fixture);
        const bool verifiesAndDecrypts = !FipsRun() || key.fipsVerifiesAndDecrypts;
        const std::string fixture = std::string(QARVEX_TEST_DATA) + key.fixture;
        const KeyHandle publicKey = rsa_SetPuKey(ReadFile(fixture + ".pub.pem").c_str());
        const KeyHandle privateKey = rsa_SetPiKey(ReadFile(fixture + ".pem").c_str());
        ASSERT_NE(publicKey, 0u);
        ASSERT_NE(privateKey, 0u);
        EXPECT_EQ(rsa_Check(publicKey, kMessage, key.signature), verifiesAndDecrypts ? 1 : 0);
        EXPECT_EQ(rsa_Check(publicKey, "message 1", key.signature), 0);
        EXPECT_STREQ(rsa_PiDec(privateKey, key.ciphertext), verifiesAndDecrypts ? "a secret" : "");
        EXPECT_STREQ(rsa_Sign(privateKey, kMessage), FipsRun() ? "" : key.signature);
        const std::string cipher = rsa_PuEnc(publicKey, "text");
        if (FipsRun()) {
            EXPECT_EQ(cipher, "");
        } else {
            EXPECT_STREQ(rsa_PiDec(privateKey, cipher.c_str()), "text");
        }
        EXPECT_EQ(rsa_Free(publicKey), 1);
        EXPECT_EQ(rsa_Free(privateKey), 1);
    }
}

// The module's configuration may refuse PKCS #1 v1.5 padding for key transport
// (rsa-pkcs15-pad-disabled; tests/fips/openssl-pkcs15-disabled.cnf). libcrypto reads its
// configuration once per process, so this program runs again as a child under that
// configuration and reports what worked there.
constexpr const char* kChild = "QARVEX_FIPS_PKCS15_CHILD";
constexpr const char* kFixture2048 = "/keys/signature_leading_zero_2048";
// "a secret" encrypted to the 2048-bit fixture by `openssl pkeyutl -encrypt`.
constexpr const char* kCiphertext2048 =
    "s2Xbtu9Or4HnbFuFoD9Jh1VoZnQ6WmFfidM5rcn8b4ZjCgAIYhVKivgPiHxUNZf6Qhi46Y1artTQSmvVg6vre8CE74"
    "Tlj+cyIi1Feoltq63KnY7WIJl+8mQWl3jnWZyUh8ELvG645c6+evE4sG0HnKnU2xdMqJ7HttkSfCmSgVwt5BGKWq78"
    "GP7LwiqJvQa3b7vc7qkiSQpApO1CkKR9vlsUWihZKQ90hHQTfBqauACPzbTtNMXaRzFhlJx+XMWY7wv4vcwXCJ/szQ"
    "+kHac3rRESIouB7up1dURRCGgUvESrixW+X47jfoYJsM60+LYSgKpsd3nPb181UBleniEANQ==";

// The child's side: one line, "encrypts N decrypts N signs N" (1: the operation worked).
int ReportPkcs15Disabled() {
    const std::string fixture = std::string(QARVEX_TEST_DATA) + kFixture2048;
    const KeyHandle publicKey = rsa_SetPuKey(ReadFile(fixture + ".pub.pem").c_str());
    const KeyHandle privateKey = rsa_SetPiKey(ReadFile(fixture + ".pem").c_str());
    if (publicKey == 0 || privateKey == 0) {
        return 1;
    }
    const bool encrypts = *rsa_PuEnc(publicKey, "text") != '\0';
    const bool decrypts = std::string_view(rsa_PiDec(privateKey, kCiphertext2048)) == "a secret";
    const std::string signature = rsa_Sign(privateKey, "text");
    const bool signs = !signature.empty() && rsa_Check(publicKey, "text", signature.c_str()) == 1;
    std::printf("encrypts %d decrypts %d signs %d\n", encrypts, decrypts, signs);
    rsa_Free(publicKey);
    rsa_Free(privateKey);
    return 0;
}

// With the padding refused, encryption gives the empty text; decrypting what was encrypted
// before and PKCS #1 v1.5 signatures still work (OpenSSL 3.5's FIPS module).
TEST(FipsLimits, Pkcs1V15PaddingDisabledRefusesEncryptionOnly) {
    if (!FipsRun()) {
        GTEST_SKIP() << "the setting belongs to the FIPS module's configuration, which only the "
                        "FIPS run has";
    }
    const std::string command = "OPENSSL_CONF=" + std::string(QARVEX_FIPS_CONFIGS) +
                                "/openssl-pkcs15-disabled.cnf " + kChild + "=1 '" +
                                fs::read_symlink("/proc/self/exe").string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    EXPECT_EQ(::pclose(child), 0);
    ASSERT_TRUE(read);
    EXPECT_STREQ(line, "encrypts 0 decrypts 1 signs 1\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kChild) != nullptr) {
        return ReportPkcs15Disabled();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
