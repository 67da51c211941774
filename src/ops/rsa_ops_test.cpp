#include "ops/rsa_ops.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "keyimport/key_import.h"

namespace qarvex {
namespace {

ByteString ReadFixture(const std::string& name) {
    std::ifstream in(std::string(QARVEX_TEST_DATA) + "/keys/" + name, std::ios::binary);
    return ByteString(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decrypted text ends at the plaintext's first zero byte, and nothing of what follows
// that byte is kept in the result (the host could not see it, and it must not linger).
TEST(DecryptText, KeepsNothingBehindTheFirstZeroByte) {
    const KeyHandle key = ImportPrivateKey(ReadFixture("signature_leading_zero_2048.pem"));
    ASSERT_NE(key, 0u);
    const std::string plaintext("before\0after", 12);
    const ByteString ciphertext = EncryptText(key, AsBytes(plaintext));
    ASSERT_EQ(ciphertext.size(), 344u);
    EXPECT_EQ(DecryptText(key, ciphertext), ToBytes("before"));
    EXPECT_EQ(FreeKeyHandle(key), 1);
}

}  // namespace
}  // namespace qarvex
