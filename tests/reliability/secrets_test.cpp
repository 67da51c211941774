// Secrets in memory: what the library releases is wiped first, and no private key text, DER,
// blob or decrypted text stays in memory the library owns after the call that used it.
// The heap watch (heap_watch.h) searches every block released, and every block still held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/byte_string.h"
#include "heap_watch.h"
#include "keyimport/key_import.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 24 bytes from the middle of a number: far from any byte that other data could share.
std::vector<std::uint8_t> Middle(const ByteString& number) {
    const std::size_t start = number.size() / 2 - 12;
    return {number.begin() + static_cast<std::ptrdiff_t>(start),
            number.begin() + static_cast<std::ptrdiff_t>(start + 24)};
}

std::vector<std::uint8_t> Reversed(std::vector<std::uint8_t> bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

class Secrets : public ::testing::Test {
  protected:
    void SetUp() override { heap::Reset(); }
    void TearDown() override { heap::Reset(); }
};

// The detector itself: an ordinary vector leaves its bytes behind, the wiping byte string
// does not, neither when it is destroyed nor when it grows into a new buffer. Each buffer is
// tracked, so that a compiler that removes an allocation or its stores, or an allocator the
// watch does not see, fails here rather than leaving every search below with nothing to find.
TEST_F(Secrets, WipingByteStringLeavesNothingInReleasedMemory) {
    const std::string secret = "wiping byte string secret 0123456789";
    const int needle = heap::AddNeedle(Bytes(secret));
    heap::Start();
    {
        std::vector<std::uint8_t> plain(secret.begin(), secret.end());
        heap::Track(plain.data());
    }
    heap::Stop();
    ASSERT_TRUE(heap::SawEveryTrackedBlock())
        << "the heap watch did not see a vector's buffer allocated and released";
    ASSERT_EQ(heap::ReleasedHits(needle), 1) << "the heap watch does not see released memory";

    heap::Reset();
    const int wiped = heap::AddNeedle(Bytes(secret));
    heap::Start();
    {
        ByteString bytes = ToBytes(secret);
        heap::Track(bytes.data());
        for (int i = 0; i < 4096; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(i));  // several reallocations
        }
        heap::Track(bytes.data());
        ByteString copy = bytes;
        heap::Track(copy.data());
        ByteString moved = std::move(copy);
    }
    heap::Stop();
    ASSERT_TRUE(heap::SawEveryTrackedBlock())
        << "the heap watch did not see the byte strings' buffers allocated and released";
    EXPECT_EQ(heap::ReleasedHits(wiped), 0);
}

struct KeyForm {
    const char* name;
    std::string text;
};

std::string Pkcs8Of(const std::string& pkcs1) {
    const auto folder = FreshFolder("pkcs8");
    WriteFile(folder / "in.pem", pkcs1);
    const std::string command = "openssl pkcs8 -topk8 -nocrypt -in " +
                                (folder / "in.pem").string() + " -out " +
                                (folder / "out.pem").string();
    const bool ok = std::system(command.c_str()) == 0;
    std::string text = ok ? ReadFile(folder / "out.pem") : std::string();
    std::filesystem::remove_all(folder);
    return text;
}

std::string BareBase64Of(const std::string& pem) {
    std::string body = pem.substr(pem.find('\n') + 1);
    return body.substr(0, body.find("-----"));
}

// Importing a private key and freeing it: no released block holds the key text, its DER or
// its blob; after the import only the key object holds the private numbers (in OpenSSL's
// little-endian words), and after the free nothing holds anything.
TEST_F(Secrets, PrivateKeyTextDerAndBlobDoNotOutliveTheirCalls) {
    const std::string pkcs1 = LibraryKeys().privatePem;
    const std::vector<KeyForm> forms = {{"PKCS #1 PEM", pkcs1},
                                        {"PKCS #8 PEM", Pkcs8Of(pkcs1)},
                                        {"bare Base64", BareBase64Of(pkcs1)}};
    RsaKeyParts parts;
    ASSERT_TRUE(ParsePrivateKeyPem(Bytes(pkcs1), parts));
    const std::string body = BareBase64Of(pkcs1);
    // Each import on a thread of its own, so that no cache a thread keeps from an earlier
    // import hides what this one leaves behind.
    const auto importAndFree = [&](const KeyForm& form) {
        SCOPED_TRACE(form.name);
        ASSERT_FALSE(form.text.empty());
        heap::Reset();
        const int text = heap::AddNeedle(Bytes(body.substr(body.size() / 2, 32)));
        const int der = heap::AddNeedle(Middle(parts.prime1));
        const int derD = heap::AddNeedle(Middle(parts.privateExponent));
        const int blob = heap::AddNeedle(Reversed(Middle(parts.prime1)));
        const int blobD = heap::AddNeedle(Reversed(Middle(parts.privateExponent)));
        const std::uint8_t blobHeader[] = {7, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '2'};
        const int header = heap::AddNeedle(blobHeader);
        const int all[] = {text, der, derD, blob, blobD, header};

        heap::Start();
        const KeyHandle key = rsa_SetPiKey(form.text.c_str());
        heap::Stop();
        ASSERT_NE(key, 0u);
        for (const int needle : all) {
            EXPECT_EQ(heap::ReleasedHits(needle), 0) << "needle " << needle;
        }
        for (const int needle : {text, der, derD, header}) {
            EXPECT_EQ(heap::LiveHits(needle), 0) << "needle " << needle;
        }
        heap::Start();
        EXPECT_EQ(rsa_Free(key), 1);
        heap::Stop();
        for (const int needle : all) {
            EXPECT_EQ(heap::ReleasedHits(needle), 0) << "needle " << needle;
            EXPECT_EQ(heap::LiveHits(needle), 0) << "needle " << needle;
        }
    };
    for (const KeyForm& form : forms) {
        std::thread(importAndFree, form).join();
    }
}

// Using the key: decryption and signing release no private numbers either.
TEST_F(Secrets, DecryptionAndSigningReleaseNoPrivateNumbers) {
    const std::string& pem = LibraryKeys().privatePem;
    RsaKeyParts parts;
    ASSERT_TRUE(ParsePrivateKeyPem(Bytes(pem), parts));
    const KeyHandle key = rsa_SetPiKey(pem.c_str());
    ASSERT_NE(key, 0u);
    const std::string ciphertext = rsa_PuEnc(key, "numbers");
    std::vector<int> needles;
    for (const ByteString* number : {&parts.prime1, &parts.prime2, &parts.privateExponent,
                                     &parts.exponent1, &parts.exponent2, &parts.coefficient}) {
        needles.push_back(heap::AddNeedle(Middle(*number)));
        needles.push_back(heap::AddNeedle(Reversed(Middle(*number))));
    }
    heap::Start();
    for (int i = 0; i < 20; ++i) {
        rsa_PiDec(key, ciphertext.c_str());
        rsa_Sign(key, "numbers");
    }
    heap::Stop();
    for (const int needle : needles) {
        EXPECT_EQ(heap::ReleasedHits(needle), 0) << "needle " << needle;
    }
    EXPECT_EQ(rsa_Free(key), 1);
}

// The decrypted text lives in rsa_PiDec's slot and nowhere else, and is wiped when the next
// call replaces it; the plaintext handed to rsa_PuEnc is wiped wherever it was copied.
TEST_F(Secrets, PlaintextLivesOnlyInItsSlotAndIsWipedWhenReplaced) {
    const KeyHandle key = rsa_SetPiKey(LibraryKeys().privatePem.c_str());
    ASSERT_NE(key, 0u);
    const std::string secret = "plaintext 7f3a9c21 that must not linger";
    std::vector<std::uint8_t> backwards(secret.rbegin(), secret.rend());
    const int forward = heap::AddNeedle(Bytes(secret));
    const int reversed = heap::AddNeedle(backwards);

    heap::Start();
    const std::string ciphertext = rsa_PuEnc(key, secret.c_str());
    heap::Stop();
    EXPECT_EQ(heap::ReleasedHits(forward), 0);
    EXPECT_EQ(heap::ReleasedHits(reversed), 0);
    EXPECT_EQ(heap::LiveHits(forward), 0);

    heap::Start();
    const char* plaintext = rsa_PiDec(key, ciphertext.c_str());
    heap::Stop();
    EXPECT_STREQ(plaintext, secret.c_str());
    EXPECT_EQ(heap::ReleasedHits(forward), 0);
    EXPECT_EQ(heap::ReleasedHits(reversed), 0);
    EXPECT_EQ(heap::LiveHits(forward), 1);
    EXPECT_EQ(heap::FirstLiveBlockWith(forward) != nullptr &&
                  std::search(static_cast<const char*>(heap::FirstLiveBlockWith(forward)),
                              static_cast<const char*>(heap::FirstLiveBlockWith(forward)) + 64,
                              plaintext, plaintext + 1) == plaintext,
              true)
        << "the one live copy is the slot returned to the host";

    heap::Start();
    EXPECT_STREQ(rsa_PiDec(key, "not a ciphertext"), "");
    heap::Stop();
    EXPECT_EQ(heap::ReleasedHits(forward), 0) << "the replaced slot was not wiped";
    EXPECT_EQ(heap::LiveHits(forward), 0);
    EXPECT_EQ(rsa_Free(key), 1);
}

// Key pair generation: the private key's PEM, DER and blob never reach released memory.
TEST_F(Secrets, KeyPairGenerationReleasesNoPrivateKey) {
    const auto folder = FreshFolder("secrets-keygen");
    const std::uint8_t blobHeader[] = {7, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '2'};
    // RSAPrivateKey of a 2048-bit key (the smallest every run generates, FIPS included):
    // version 0, then the modulus INTEGER of 257 bytes.
    const std::uint8_t derStart[] = {0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00};
    const int header = heap::AddNeedle(blobHeader);
    const int der = heap::AddNeedle(derStart);
    const int label = heap::AddNeedle(Bytes("-----BEGIN RSA PRIVATE KEY-----\nMIIE"));
    const auto pub = folder / "pub.pem";
    const auto priv = folder / "priv.pem";
    heap::Start();
    const int result = rsa_GetKey(2048, pub.c_str(), priv.c_str());
    heap::Stop();
    ASSERT_EQ(result, 1);
    for (const int needle : {header, der, label}) {
        EXPECT_EQ(heap::ReleasedHits(needle), 0) << "needle " << needle;
        EXPECT_EQ(heap::LiveHits(needle), 0) << "needle " << needle;
    }
    // The numbers of the new key, known only now, in the blocks released during the call.
    const std::string pem = ReadFile(priv);
    RsaKeyParts parts;
    ASSERT_TRUE(ParsePrivateKeyPem(Bytes(pem), parts));
    ASSERT_TRUE(heap::KeptEveryReleasedBlock());
    const std::string body = BareBase64Of(pem);
    EXPECT_EQ(heap::ReleasedCopiesWith(Bytes(body.substr(body.size() / 2, 32))), 0);
    const std::pair<const char*, const ByteString*> numbers[] = {
        {"prime1", &parts.prime1},
        {"prime2", &parts.prime2},
        {"privateExponent", &parts.privateExponent},
        {"exponent1", &parts.exponent1},
        {"exponent2", &parts.exponent2},
        {"coefficient", &parts.coefficient}};
    for (const auto& [name, number] : numbers) {
        EXPECT_EQ(heap::ReleasedCopiesWith(Middle(*number)), 0) << name << ", big-endian";
        EXPECT_EQ(heap::ReleasedCopiesWith(Reversed(Middle(*number))), 0)
            << name << ", little-endian";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qarvex::reliability
