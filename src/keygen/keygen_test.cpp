#include "keygen/keygen.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/test_fips.h"
#include "keyimport/key_import.h"
#include "ops/rsa_ops.h"

namespace qarvex {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class GenerateKeyPairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("qarvex-keygen-" + std::to_string(random()));
        fs::create_directories(dir_);
        publicPath_ = (dir_ / "pub.pem").string();
        privatePath_ = (dir_ / "priv.pem").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::int32_t Generate(std::int32_t bits) {
        return GenerateKeyPair(bits, publicPath_.c_str(), privatePath_.c_str());
    }

    fs::path dir_;
    std::string publicPath_;
    std::string privatePath_;
};

// One rule on every platform, applied before anything is generated: 512 to 16384 bits in steps
// of 8. 67,584 would reach a 16-bit size field as 2,048; 100 is below any provider's range;
// 1,028 and 2,052 bits are no whole number of bytes.
TEST_F(GenerateKeyPairTest, SizesOutsideTheRuleTouchNoFile) {
    for (const std::int32_t bits :
         {-1, INT_MIN, 65536, 67584, 100, 496, 504, 1028, 2052, 16392, 16400}) {
        SCOPED_TRACE(bits);
        WriteFile(publicPath_, "old public");
        fs::remove(privatePath_);
        EXPECT_EQ(Generate(bits), 0);
        EXPECT_EQ(ReadFile(publicPath_), "old public");
        EXPECT_FALSE(fs::exists(privatePath_));
    }
}

// Under FIPS the sizes below 2048 bits are refused (it generates nothing smaller), and no file
// is written; 2064 bits stand for a width that is no power of two there, 1032 and 2056 for an
// odd number of bytes, whose private file still holds the whole key.
TEST_F(GenerateKeyPairTest, SmallestSizeAndWidthsThatAreNoPowerOfTwoGenerate) {
    for (const std::int32_t bits : {512, 1032, 1040, 2056, 2064}) {
        SCOPED_TRACE(bits);
        if (!SignsEncryptsAndGeneratesAt(bits)) {
            EXPECT_EQ(Generate(bits), 0);
            EXPECT_FALSE(fs::exists(publicPath_));
            EXPECT_FALSE(fs::exists(privatePath_));
            continue;
        }
        ASSERT_EQ(Generate(bits), 1);
        RsaKeyParts parts;
        ASSERT_TRUE(ParsePrivateKeyPem(AsBytes(ReadFile(privatePath_)), parts));
        EXPECT_EQ(parts.modulus.size(), static_cast<std::size_t>(bits / 8));
        std::uint32_t exponent = 0;
        ByteString modulus;
        ASSERT_TRUE(ParsePublicKeyPem(AsBytes(ReadFile(publicPath_)), exponent, modulus));
        EXPECT_EQ(modulus, parts.modulus);
    }
}

TEST_F(GenerateKeyPairTest, DefaultSizeReplacesBothFilesWholeAndThePairWorks) {
    const std::string longOld(5000, 'x');
    WriteFile(publicPath_, longOld);
    WriteFile(privatePath_, longOld);
    ASSERT_EQ(Generate(0), 1);

    const std::string publicPem = ReadFile(publicPath_);
    const std::string privatePem = ReadFile(privatePath_);
    EXPECT_EQ(publicPem.size(), 451u);
    EXPECT_GE(privatePem.size(), 1600u);
    EXPECT_LE(privatePem.size(), 1679u);
    EXPECT_EQ(fs::status(privatePath_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    std::uint32_t exponent = 0;
    ByteString modulus;
    ASSERT_TRUE(ParsePublicKeyPem(AsBytes(publicPem), exponent, modulus));
    EXPECT_EQ(modulus.size(), 256u);  // the default size is 2048 bits
    RsaKeyParts parts;
    ASSERT_TRUE(ParsePrivateKeyPem(AsBytes(privatePem), parts));
    EXPECT_EQ(parts.modulus, modulus);

    const KeyHandle publicKey = ImportPublicKey(AsBytes(publicPem));
    const KeyHandle privateKey = ImportPrivateKey(AsBytes(privatePem));
    ASSERT_NE(publicKey, 0u);
    ASSERT_NE(privateKey, 0u);
    const ByteString ciphertext = EncryptText(publicKey, AsBytes("attack at dawn"));
    EXPECT_EQ(AsText(DecryptText(privateKey, ciphertext)), "attack at dawn");
    const ByteString signature = SignText(privateKey, AsBytes("attack at dawn"));
    EXPECT_EQ(VerifyText(publicKey, AsBytes("attack at dawn"), signature), 1);

    // A second call on the same paths gives a new pair in place of the old one.
    ASSERT_EQ(Generate(QuickGeneratedBits()), 1);
    EXPECT_NE(ReadFile(publicPath_), publicPem);
    ASSERT_TRUE(ParsePublicKeyPem(AsBytes(ReadFile(publicPath_)), exponent, modulus));
    EXPECT_EQ(modulus.size(), static_cast<std::size_t>(QuickGeneratedBits() / 8));

    // Export: nothing for handle 0, no private half behind a public key, and the handle
    // stays usable after the refused export.
    EXPECT_TRUE(ExportKey(0, ExportForm::PublicPem).empty());
    EXPECT_TRUE(ExportKey(0, ExportForm::PrivatePem).empty());
    EXPECT_TRUE(ExportKey(publicKey, ExportForm::PrivatePem).empty());
    EXPECT_EQ(AsText(ExportKey(publicKey, ExportForm::PublicPem)), publicPem);
    EXPECT_FALSE(EncryptText(publicKey, AsBytes("still usable")).empty());
    EXPECT_EQ(FreeKeyHandle(publicKey), 1);
    EXPECT_EQ(FreeKeyHandle(privateKey), 1);
}

// Both files or neither: a private path that cannot be written leaves no new public file, and
// an old one exactly as it was.
TEST_F(GenerateKeyPairTest, UnwritablePrivatePathLeavesThePublicPathAsItWas) {
    const std::string missingFolder = (dir_ / "missing" / "priv.pem").string();
    EXPECT_EQ(GenerateKeyPair(QuickGeneratedBits(), publicPath_.c_str(), missingFolder.c_str()), 0);
    EXPECT_FALSE(fs::exists(publicPath_));

    // A folder in the private file's place stays as it was, and so does the old public file.
    WriteFile(publicPath_, "old public");
    fs::create_directories(privatePath_);
    WriteFile(fs::path(privatePath_) / "inside", "kept");
    EXPECT_EQ(Generate(QuickGeneratedBits()), 0);
    EXPECT_EQ(ReadFile(publicPath_), "old public");
    EXPECT_EQ(ReadFile(fs::path(privatePath_) / "inside"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace qarvex
