// The FIPS provider's limits as a host sees them. Under a configuration that makes the FIPS
// provider libcrypto's only source of algorithms (QARVEX_EXPECT_FIPS set), what the provider
// refuses gives the failure value, never a result computed elsewhere: RSA keys below 2048 bits
// neither sign, nor encrypt, nor get generated. What it allows works as always: 2048-bit keys
// and up for everything; 1024-bit keys still verify and decrypt. Without FIPS, all of it
// succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "qarvex.h"

namespace {

namespace fs = std::filesystem;

bool ExpectFips() {
    const char* value = std::getenv("QARVEX_EXPECT_FIPS");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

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

// The fixture key's PKCS #1 v1.5 SHA-256 signature of "message 0" (deterministic), made by
// `openssl dgst -sha256 -sign`.
constexpr const char* kFixture = "/keys/signature_leading_zero_1024";
constexpr const char* kMessage = "message 0";
constexpr const char* kSignature =
    "Vvv8TCJtgAJwGFv7YZmi2s5B180tWHI+bFtBw+A2Me7J3h7K9Ydn/lmzT7RdJZ+oXy5psKe/"
    "DAepPNqbuRIj4aVf+pkuWI2c6eLYhUpWC3CPqq3k8dRYbbFYYYRVqB9pW+"
    "vtE1ex0WFIJndyFCULRfUfFbOB67DlET9krYxQrFE=";

// "a secret" encrypted to the fixture key by `openssl pkeyutl -encrypt`.
constexpr const char* kCiphertext =
    "dW4pCel4tWhIZo4pL/GWYL/"
    "EJ7DZOFNQgsWqWo79TgeflgVM1PwgrZIYFs87vXwAvlbmDRrHd3uoWRT5sjb+"
    "KFwflcr3lsG582PWpbmEzvLcTvM3QbVxbVmlrZosQ+eBoIKWtCQpaZIwldI9zeWFFiWOH4dwGTCpoEfISq0r/nM=";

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
        EXPECT_EQ(rsa_GetKey(bits, pub.c_str(), priv.c_str()), ExpectFips() ? 0 : 1);
        EXPECT_EQ(fs::exists(pub), !ExpectFips());
        EXPECT_EQ(fs::exists(priv), !ExpectFips());
        fs::remove(pub);
        fs::remove(priv);
    }
}

// FIPS keeps a 1024-bit key for the legacy uses (verifying, decrypting) and refuses the ones
// that protect new data (signing, encrypting).
TEST(FipsLimits, A1024BitKeyVerifiesAndDecryptsButSignsAndEncryptsOnlyOutsideFips) {
    const std::string fixture = std::string(QARVEX_TEST_DATA) + kFixture;
    const KeyHandle publicKey = rsa_SetPuKey(ReadFile(fixture + ".pub.pem").c_str());
    const KeyHandle privateKey = rsa_SetPiKey(ReadFile(fixture + ".pem").c_str());
    ASSERT_NE(publicKey, 0u);
    ASSERT_NE(privateKey, 0u);
    EXPECT_EQ(rsa_Check(publicKey, kMessage, kSignature), 1);
    EXPECT_EQ(rsa_Check(publicKey, "message 1", kSignature), 0);
    EXPECT_STREQ(rsa_Sign(privateKey, kMessage), ExpectFips() ? "" : kSignature);
    EXPECT_STREQ(rsa_PiDec(privateKey, kCiphertext), "a secret");
    const std::string cipher = rsa_PuEnc(publicKey, "text");
    if (ExpectFips()) {
        EXPECT_EQ(cipher, "");
    } else {
        EXPECT_STREQ(rsa_PiDec(privateKey, cipher.c_str()), "text");
    }
    EXPECT_EQ(rsa_Free(publicKey), 1);
    EXPECT_EQ(rsa_Free(privateKey), 1);
}

}  // namespace
