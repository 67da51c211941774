// The private working copies of a key (PrivateWorker): what renews them and who shares them.
//
// A ciphertext that does not decrypt leaves the key's working state as a good one does: the
// Wycheproof PKCS #1 v1.5 decryption vectors, every invalid class, each between two valid
// decryptions on a fresh key, and then the number of private working copies the key made.
// A copy rebuilt after a bad ciphertext would make the next decryption measurably slower and
// tell whoever times it that the previous ciphertext was badly padded.
//
// Threads on one shared key each get a copy of their own, and every result stays right.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/openssl_objects.h"
#include "platform/platform.h"

namespace qarvex::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Just enough JSON for the vector files: objects, arrays, strings without escapes beyond \" and
// \\, numbers and the three words, kept as text.
struct Json {
    std::string text;  // a string's value, or a number's or word's spelling
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;

    const Json& operator[](const std::string& name) const {
        for (const auto& [key, value] : members) {
            if (key == name) {
                return value;
            }
        }
        static const Json none;
        return none;
    }
};

class JsonReader {
  public:
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    Json Value() {
        Skip();
        Json value;
        const char c = text_.at(at_);
        if (c == '{') {
            ++at_;
            while (Skip(), text_.at(at_) != '}') {
                std::string name = String();
                Skip();
                EXPECT_EQ(text_.at(at_++), ':');
                value.members.emplace_back(std::move(name), Value());
                Skip();
                if (text_.at(at_) == ',') {
                    ++at_;
                }
            }
            ++at_;
        } else if (c == '[') {
            ++at_;
            while (Skip(), text_.at(at_) != ']') {
                value.items.push_back(Value());
                Skip();
                if (text_.at(at_) == ',') {
                    ++at_;
                }
            }
            ++at_;
        } else if (c == '"') {
            value.text = String();
        } else {
            while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' &&
                   text_[at_] != ']' && !std::isspace(static_cast<unsigned char>(text_[at_]))) {
                value.text += text_[at_++];
            }
        }
        return value;
    }

  private:
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }

    std::string String() {
        EXPECT_EQ(text_.at(at_++), '"');
        std::string out;
        while (text_.at(at_) != '"') {
            if (text_[at_] == '\\') {
                ++at_;
            }
            out += text_.at(at_++);
        }
        ++at_;
        return out;
    }

    std::string text_;
    std::size_t at_ = 0;
};

Json ReadJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return JsonReader(std::string(std::istreambuf_iterator<char>(in), {})).Value();
}

// Big-endian bytes of a hex number, without leading zero bytes.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    const std::string even = hex.size() % 2 == 0 ? hex : "0" + hex;
    for (std::size_t i = 0; i < even.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(even.substr(i, 2), nullptr, 16)));
    }
    while (out.size() > 1 && out.front() == 0) {
        out.erase(out.begin());
    }
    return out;
}

void AppendLe(Bytes& blob, const Bytes& bigEndian, std::size_t width) {
    ASSERT_LE(bigEndian.size(), width);
    for (auto it = bigEndian.rbegin(); it != bigEndian.rend(); ++it) {
        blob.push_back(*it);
    }
    blob.insert(blob.end(), width - bigEndian.size(), 0);
}

// The platform's private key blob for a vector group's key.
Bytes PrivateBlob(const Json& key) {
    const Bytes n = FromHex(key["modulus"].text);
    const std::size_t width = n.size();
    std::uint32_t exponent = 0;
    for (const std::uint8_t byte : FromHex(key["publicExponent"].text)) {
        exponent = exponent << 8 | byte;
    }
    Bytes blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2'};
    for (const std::uint32_t value : {static_cast<std::uint32_t>(width * 8), exponent}) {
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    AppendLe(blob, n, width);
    for (const char* half : {"prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        AppendLe(blob, FromHex(key[half].text), width / 2);
    }
    AppendLe(blob, FromHex(key["privateExponent"].text), width);
    return blob;
}

struct KeyUnderTest {
    ProviderHandle provider = 0;
    KeyRef key = 0;

    explicit KeyUnderTest(const Bytes& blob) {
        EXPECT_TRUE(AcquireContext(provider, "", "", PROV_RSA_AES, 0));
        EXPECT_TRUE(ImportKey(provider, blob, 0, key));
    }
    ~KeyUnderTest() { ReleaseContext(provider, 0); }
    KeyUnderTest(const KeyUnderTest&) = delete;
    KeyUnderTest& operator=(const KeyUnderTest&) = delete;

    std::uint64_t CopiesMade() const {
        const auto object = ossl::Keys().Find(key);
        return object ? object->pair->worker.CopiesMade() : 0;
    }

    // The ciphertext big-endian, as the vectors and hosts hold it.
    Bytes Encrypt(const Bytes& message) const {
        Bytes buffer = message;
        buffer.resize(ossl::kMaxWidth, 0);
        auto length = static_cast<std::uint32_t>(message.size());
        EXPECT_TRUE(platform::Encrypt(key, true, 0, buffer, length));
        buffer.resize(length);
        return Bytes(buffer.rbegin(), buffer.rend());
    }

    std::size_t Width() const {
        const auto object = ossl::Keys().Find(key);
        return object ? object->pair->width : 0;
    }

    // Whether a signature as SignHash wrote it (least significant byte first) verifies.
    bool Verifies(const Bytes& message, const Bytes& littleEndian) const {
        HashRef hash = 0;
        const bool valid = CreateHash(provider, CALG_SHA_256, 0, hash) &&
                           HashData(hash, message, 0) &&
                           VerifySignature(hash, littleEndian, key, 0);
        DestroyHash(hash);
        return valid;
    }

    std::optional<Bytes> Decrypt(const Bytes& bigEndian) const {
        Bytes buffer(bigEndian.rbegin(), bigEndian.rend());
        auto length = static_cast<std::uint32_t>(buffer.size());
        if (!platform::Decrypt(key, true, 0, buffer, length)) {
            return std::nullopt;
        }
        buffer.resize(length);
        return buffer;
    }
};

std::string ClassOf(const Json& test) {
    std::string name;
    for (const Json& flag : test["flags"].items) {
        name += (name.empty() ? "" : "+") + flag.text;
    }
    return name;
}

class DecryptionState : public ::testing::TestWithParam<int> {};

// Every invalid class of the file, on a key of its own: a valid decryption, each invalid
// ciphertext of the class, a valid decryption again. All on one working copy: the invalid ones
// renewed nothing, and the valid ones still decrypt.
TEST_P(DecryptionState, InvalidCiphertextsLeaveTheWorkingCopyInPlace) {
    const std::string path = std::string(QARVEX_TEST_DATA) +
                             "/../vectors/wycheproof/testvectors_v1/rsa_pkcs1_" +
                             std::to_string(GetParam()) + "_test.json";
    const Json file = ReadJson(path);
    ASSERT_FALSE(file["testGroups"].items.empty());
    std::set<std::string> classesSeen;
    int invalidRun = 0;
    for (const Json& group : file["testGroups"].items) {
        std::map<std::string, std::vector<Bytes>> invalid;
        for (const Json& test : group["tests"].items) {
            if (test["result"].text == "invalid") {
                Bytes ct;
                for (std::size_t i = 0; i + 1 < test["ct"].text.size(); i += 2) {
                    ct.push_back(static_cast<std::uint8_t>(
                        std::stoul(test["ct"].text.substr(i, 2), nullptr, 16)));
                }
                invalid[ClassOf(test)].push_back(ct);
            }
        }
        const Bytes blob = PrivateBlob(group["privateKey"]);
        for (const auto& [name, ciphertexts] : invalid) {
            SCOPED_TRACE(name);
            classesSeen.insert(name);
            ASSERT_LT(ciphertexts.size() + 2, ossl::PrivateWorker::kUsesPerCopy);
            const KeyUnderTest key(blob);
            ASSERT_NE(key.key, 0u);
            const Bytes before = {'b', 'e', 'f', 'o', 'r', 'e'};
            const Bytes after = {'a', 'f', 't', 'e', 'r'};
            EXPECT_EQ(key.Decrypt(key.Encrypt(before)), before);
            EXPECT_EQ(key.CopiesMade(), 1u);
            for (const Bytes& ct : ciphertexts) {
                EXPECT_FALSE(key.Decrypt(ct).has_value());
                ++invalidRun;
            }
            EXPECT_EQ(key.Decrypt(key.Encrypt(after)), after);
            EXPECT_EQ(key.CopiesMade(), 1u) << "a ciphertext that did not decrypt renewed the copy";
        }
    }
    EXPECT_TRUE(classesSeen.count("InvalidPkcs1Padding") == 1 &&
                classesSeen.count("InvalidCiphertextFormat") == 1)
        << "the vector file holds both invalid classes";
    std::printf("[decryption state] %d bits: %d invalid ciphertexts in %zu classes\n", GetParam(),
                invalidRun, classesSeen.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecryptionState, ::testing::Values(2048, 3072, 4096));

// Threads started together on one key: each makes one copy on its first operation and keeps
// it for the uses a copy serves (signing and decrypting alike), and no thread gets another
// thread's result. A thread that failed over to a copy made by another would show as fewer
// copies; one renewed on each thread's use, as more.
TEST(WorkingCopies, ThreadsOnOneKeyEachUseACopyOfTheirOwn) {
    const Json file = ReadJson(std::string(QARVEX_TEST_DATA) +
                               "/../vectors/wycheproof/testvectors_v1/rsa_pkcs1_2048_test.json");
    ASSERT_FALSE(file["testGroups"].items.empty());
    const KeyUnderTest shared(PrivateBlob(file["testGroups"].items[0]["privateKey"]));
    ASSERT_NE(shared.key, 0u);
    constexpr int kThreads = 4;
    static_assert(kThreads <= static_cast<int>(ossl::PrivateWorker::kShards));
    // Three signatures and three decryptions a thread: all threads together stay inside what
    // one copy serves, so a copy shared by the threads would be the only one made.
    constexpr int kRounds = 3;
    static_assert(kThreads * kRounds * 2 < static_cast<int>(ossl::PrivateWorker::kUsesPerCopy));
    std::vector<Bytes> ciphertexts;
    for (int t = 0; t < kThreads; ++t) {
        ciphertexts.push_back(shared.Encrypt({'t', static_cast<std::uint8_t>('0' + t)}));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Bytes message = {'t', static_cast<std::uint8_t>('0' + t)};
            for (int i = 0; i < kRounds; ++i) {
                HashRef hash = 0;
                std::uint32_t length = 0;
                Bytes signature(shared.Width());
                const bool signedIt = CreateHash(shared.provider, CALG_SHA_256, 0, hash) &&
                                      HashData(hash, message, 0) &&
                                      SignHash(hash, AT_KEYEXCHANGE, 0, signature, length);
                DestroyHash(hash);
                if (!signedIt || !shared.Verifies(message, signature) ||
                    shared.Decrypt(ciphertexts[static_cast<std::size_t>(t)]) != message) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(shared.CopiesMade(), static_cast<std::uint64_t>(kThreads));
}

}  // namespace
}  // namespace qarvex::platform
