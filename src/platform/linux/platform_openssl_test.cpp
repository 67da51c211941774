// The platform layer against the openssl command line as outside peer: keys made by
// `openssl genpkey` are turned into blobs here and imported; signatures and ciphertexts cross
// in both directions; hand-made encoded blocks are raised to the key's private or public power
// by `openssl pkeyutl` (no padding) to show what the layer refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bn.h>

#include "codec/base64.h"
#include "common/test_fips.h"
#include "handles/key_handles.h"
#include "keyimport/key_import.h"
#include "platform/platform.h"

namespace qarvex::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, so a failed
// openssl step shows up later as an empty or short read rather than here.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates before writing, so the scratch names that are reused across loop iterations and tests
// ("msg", "sig", "ct", "raw.in") never keep bytes from an earlier, longer write.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The characters of the text as bytes, with no terminating zero, so "abc" gives exactly three
// bytes to hash or encrypt.
Bytes BytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The openssl command line is the outside peer: it runs with the system's own configuration,
// never the FIPS one a run may give the library, so that it can make and use any key.
int Shell(const std::string& command) {
    // Only the exit status comes back, and every caller compares it with 0; stderr is dropped.
    // Paths are joined into the command unquoted, so the scratch and fixture paths must hold no
    // spaces or shell characters.
    return std::system(("env -u OPENSSL_CONF " + command + " 2>/dev/null").c_str());
}

// Swaps byte order between the big-endian numbers openssl reads and writes and the
// least-significant-first order the platform's signatures and ciphertexts use; Sign, Verify,
// Encrypt and Decrypt all pass through it.
Bytes Reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The numbers of an RSA key, big-endian magnitudes without leading zero bytes.
struct KeyNumbers {
    // The order matters: ParseRsaPrivateKey fills these by aggregate initialisation from the DER
    // integers 1 to 8, so it must match the order of the INTEGERs after the version.
    Bytes n, e, d, p, q, dP, dQ, qInv;
};

// Reads the nine INTEGERs of a PKCS #1 RSAPrivateKey.
KeyNumbers ParseRsaPrivateKey(const Bytes& der) {
    // Cursor into `der`; readLength and the loop below advance it, and der.at throws
    // std::out_of_range when the input ends early.
    std::size_t at = 0;
    // DER length: one byte below 0x80 is the length itself; otherwise its low seven bits count the
    // bytes that follow. For example 0x82 0x04 0xA3 reads two bytes and gives 0x04A3, that is
    // 1187.
    auto readLength = [&]() {
        std::size_t length = der.at(at++);
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = length << 8 | der.at(at++);
            }
        }
        return length;
    };
    // The outer SEQUENCE's length is read only to skip it; the loop then runs to the end of the
    // buffer, so the file must hold nothing after the key.
    EXPECT_EQ(der.at(at++), 0x30);
    readLength();
    std::vector<Bytes> integers;
    while (at < der.size()) {
        EXPECT_EQ(der.at(at++), 0x02);
        const std::size_t length = readLength();
        Bytes value(der.begin() + static_cast<std::ptrdiff_t>(at),
                    der.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        // Drops the zero byte DER puts before a number whose top bit is set. A 2048-bit modulus
        // stored as 00 followed by 256 bytes becomes 256 bytes. A value of zero, the version,
        // keeps one 0 byte.
        while (value.size() > 1 && value.front() == 0) {
            value.erase(value.begin());
        }
        integers.push_back(value);
    }
    // Nine integers are the version followed by the eight numbers; integers[0], the version, is
    // not kept.
    EXPECT_EQ(integers.size(), 9u);
    return {integers[1], integers[2], integers[3], integers[4],
            integers[5], integers[6], integers[7], integers[8]};
}

// `number` least significant byte first, filled with zeros to `width`.
Bytes LeField(const Bytes& number, std::size_t width) {
    // Reversing puts the low byte first, so resize pads at the most significant end. For example
    // {0x01, 0x00, 0x01} at width 4 becomes 01 00 01 00.
    EXPECT_LE(number.size(), width);
    Bytes field = Reversed(number);
    field.resize(width, 0);
    return field;
}

// Least significant byte first: 0x10001 is appended as 01 00 01 00.
void AppendLe32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Folds big-endian bytes into 32 bits; with more than four bytes only the last four survive, so
// exponents must fit 32 bits to round-trip through a blob.
std::uint32_t ExponentValue(const Bytes& e) {
    std::uint32_t value = 0;
    for (const std::uint8_t byte : e) {
        value = value << 8 | byte;
    }
    return value;
}

// Layout: the fixed 12-byte header ending in the public magic, the bit length as whole bytes times
// 8, the exponent, then the modulus least significant byte first. A 2048-bit key gives 12 + 4 + 4
// + 256 = 276 bytes, the size ExportGivesBackTheImportedBlobs checks.
Bytes PublicBlob(const KeyNumbers& key) {
    Bytes blob = {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '1'};
    // The bit length is counted from the byte width, so a 2047-bit modulus in 256 bytes is
    // declared as 2048 bits.
    AppendLe32(blob, static_cast<std::uint32_t>(key.n.size() * 8));
    AppendLe32(blob, ExponentValue(key.e));
    const Bytes modulus = LeField(key.n, key.n.size());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

// The five prime-related fields are half the modulus width, rounded up.
Bytes PrivateBlob(const KeyNumbers& key) {
    // The modulus and d take the full width, and the other five numbers take `half`.
    const std::size_t width = key.n.size();
    // Rounding up keeps an odd width whole: 257 bytes gives 129-byte fields, while 256 gives 128.
    const std::size_t half = (width + 1) / 2;
    Bytes blob = {0x07, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2'};
    AppendLe32(blob, static_cast<std::uint32_t>(width * 8));
    AppendLe32(blob, ExponentValue(key.e));
    // Blob order is n, p, q, dP, dQ, qInv, d, unlike the DER order. For 2048 bits that is 20 + 256
    // + 5 × 128 + 256 = 1172 bytes. A prime shorter than `half` is zero-padded at its top.
    const std::pair<const Bytes*, std::size_t> fields[] = {
        {&key.n, width}, {&key.p, half},    {&key.q, half}, {&key.dP, half},
        {&key.dQ, half}, {&key.qInv, half}, {&key.d, width}};
    for (const auto& [number, fieldWidth] : fields) {
        const Bytes field = LeField(*number, fieldWidth);
        blob.insert(blob.end(), field.begin(), field.end());
    }
    return blob;
}

// DER of an RSAPrivateKey holding the numbers of a private blob, for `openssl rsa -check`.
Bytes RsaPrivateKeyDerFromBlob(const Bytes& blob) {
    // Only bytes 12 and 13 of the bit-length field are read, which is enough below 65536 bits. For
    // example 0x00 0x08 gives 2048 bits, that is 256 bytes.
    const std::size_t width = (static_cast<std::size_t>(blob[12]) | blob[13] << 8) / 8;
    const std::size_t half = (width + 1) / 2;
    // Short form below 0x80, then 0x81 with one length byte, then 0x82 with two bytes; lengths
    // from 65536 up are not encodable here.
    auto encodeLength = [](Bytes& out, std::size_t length) {
        if (length < 0x80) {
            // Not push_back: g++ 16 then warns (-Warray-bounds) about the one-byte vector below.
            out.insert(out.end(), {static_cast<std::uint8_t>(length)});
        } else if (length < 0x100) {
            out.insert(out.end(), {0x81, static_cast<std::uint8_t>(length)});
        } else {
            out.insert(out.end(), {0x82, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)});
        }
    };
    // Strips leading zeros, then puts one 0x00 back when the top bit is set, so DER reads the
    // number as positive. A modulus C3… is encoded as 02 82 01 01 00 C3….
    auto integer = [&](Bytes bigEndian) {
        while (bigEndian.size() > 1 && bigEndian.front() == 0) {
            bigEndian.erase(bigEndian.begin());
        }
        if (bigEndian.front() & 0x80) {
            bigEndian.insert(bigEndian.begin(), 0);
        }
        Bytes out = {0x02};
        encodeLength(out, bigEndian.size());
        out.insert(out.end(), bigEndian.begin(), bigEndian.end());
        return out;
    };
    // A slice of the blob turned back to big-endian; `offset` and `size` must stay inside the
    // blob.
    auto field = [&](std::size_t offset, std::size_t size) {
        return Reversed(Bytes(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                              blob.begin() + static_cast<std::ptrdiff_t>(offset + size)));
    };
    // The RSAPrivateKey version, 0, comes first in the body.
    Bytes body = integer({0});
    // Offsets follow the PrivateBlob layout. For 2048 bits: n = 20, p = 276, q = 404, dP = 532, dQ
    // = 660, qInv = 788, d = 916, and the blob ends at 1172.
    const std::size_t n = 20, p = n + width, q = p + half, dP = q + half, dQ = dP + half,
                      qInv = dQ + half, d = qInv + half;
    // Emitted in DER order n, e, d, p, q, dP, dQ, qInv. The exponent comes from header bytes 16 to
    // 19 reversed, and `integer` strips its leading zeros.
    for (const Bytes& part :
         {field(n, width), Reversed(Bytes(blob.begin() + 16, blob.begin() + 20)), field(d, width),
          field(p, half), field(q, half), field(dP, half), field(dQ, half), field(qInv, half)}) {
        const Bytes encoded = integer(part);
        body.insert(body.end(), encoded.begin(), encoded.end());
    }
    // Wraps the version and the eight numbers in the outer SEQUENCE.
    Bytes der = {0x30};
    encodeLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// The key's PEM files, its numbers, and `width`, the modulus length in bytes without a leading
// zero, which is also the size of every signature and ciphertext block.
struct TestKey {
    fs::path privatePem;
    fs::path publicPem;
    KeyNumbers numbers;
    std::size_t width = 0;
};

class PlatformOpenssl : public ::testing::Test {
  protected:
    // mkdtemp fills in the X's of the array in place. The folder must exist before FixtureKey,
    // because Numbers writes each key's DER file into it. The three objects are heap-held statics
    // that TearDownTestSuite frees.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qarvex-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = new fs::path(pattern);
        key1024_ = new TestKey(FixtureKey("signature_leading_zero_1024"));
        key2048_ = new TestKey(FixtureKey("signature_leading_zero_2048"));
    }

    static void TearDownTestSuite() {
        // Removes the scratch files of every test along with the folder, before the pointers are
        // deleted.
        fs::remove_all(*folder_);
        delete key1024_;
        delete key2048_;
        delete folder_;
    }

    // A key of the test data, by its file stem.
    static TestKey FixtureKey(const std::string& stem) {
        // QARVEX_TEST_DATA supplies the data directory. The fixture's private and public PEM are
        // used where they are, and only the DER copy goes to the scratch folder under the same
        // stem.
        const std::string fixture = std::string(QARVEX_TEST_DATA) + "/keys/" + stem;
        return Numbers(fixture + ".pem", fixture + ".pub.pem", (*folder_ / stem).string());
    }

    // A new key from `openssl genpkey`, for a modulus no fixture has.
    static TestKey MakeKey(int bits) {
        // EXPECT rather than ASSERT lets a failed openssl step continue; Numbers then reads an
        // empty DER file, and der.at throws, which fails the test.
        const std::string base = (*folder_ / ("key" + std::to_string(bits))).string();
        EXPECT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                        std::to_string(bits) + " -out " + base + ".pem"),
                  0);
        EXPECT_EQ(Shell("openssl rsa -in " + base + ".pem -pubout -out " + base + ".pub.pem"), 0);
        return Numbers(base + ".pem", base + ".pub.pem", base);
    }

    // The key's numbers, read through its traditional DER form written beside `base`.
    static TestKey Numbers(const fs::path& privatePem, const fs::path& publicPem,
                           const std::string& base) {
        // Takes the PEM paths as given and derives the numbers and width from the private key
        // alone.
        TestKey key;
        key.privatePem = privatePem;
        key.publicPem = publicPem;
        // -traditional makes openssl write PKCS #1 RSAPrivateKey, not PKCS #8, which is the only
        // form ParseRsaPrivateKey reads.
        EXPECT_EQ(Shell("openssl rsa -in " + key.privatePem.string() +
                        " -traditional -outform DER -out " + base + ".der"),
                  0);
        key.numbers = ParseRsaPrivateKey(ReadFile(base + ".der"));
        key.width = key.numbers.n.size();
        return key;
    }

    // All tests share one folder and reuse names such as "msg" and "ct", so they rely on running
    // one after another.
    fs::path Scratch(const std::string& name) const { return *folder_ / name; }

    // Opens a context with empty container and provider names and PROV_RSA_AES;
    // SigningNeedsThePrivateKeyOfTheContext shows that a named container or another provider type
    // is refused.
    static ProviderHandle NewContext() {
        ProviderHandle provider = 0;
        EXPECT_TRUE(AcquireContext(provider, "", "", PROV_RSA_AES, 0));
        return provider;
    }

    // A fresh context holding the blob as its key; 0 when the import is refused.
    static KeyRef Import(const Bytes& blob, std::uint32_t flags = CRYPT_EXPORTABLE,
                         ProviderHandle* providerOut = nullptr) {
        // Each import gets its own context. On refusal the key must stay 0 and the context is
        // released here. On success the context is handed back only through providerOut, which
        // Sign and Verify need.
        const ProviderHandle provider = NewContext();
        KeyRef key = 0;
        if (!ImportKey(provider, blob, flags, key)) {
            EXPECT_EQ(key, 0u);
            ReleaseContext(provider, 0);
            return 0;
        }
        if (providerOut != nullptr) {
            *providerOut = provider;
        }
        return key;
    }

    // Signs with the context's key-exchange pair; the signature big-endian, empty on refusal.
    static Bytes Sign(ProviderHandle provider, const Bytes& message) {
        // A size query followed by the real call. SignHash with an empty buffer reports the
        // length, and the second call fills the resized buffer. Any failed step gives an empty
        // result, and the hash is destroyed on every path once it was created.
        HashRef hash = 0;
        if (!CreateHash(provider, CALG_SHA_256, 0, hash)) {
            return {};
        }
        std::uint32_t length = 0;
        Bytes signature;
        // Short-circuit order: if HashData fails, no SignHash runs and the signature stays empty.
        if (HashData(hash, message, 0) && SignHash(hash, AT_KEYEXCHANGE, 0, {}, length)) {
            signature.resize(length);
            if (!SignHash(hash, AT_KEYEXCHANGE, 0, signature, length)) {
                signature.clear();
            }
        }
        EXPECT_TRUE(DestroyHash(hash));
        // The platform's signature is least significant byte first and is turned into the
        // big-endian form openssl dgst reads; an empty result stays empty.
        return Reversed(signature);
    }

    // The key is passed explicitly, so any public key in the context can check a signature. The
    // signature is reversed into the platform's byte order; false covers both a refused hash and a
    // bad signature.
    static bool Verify(ProviderHandle provider, KeyRef key, const Bytes& message,
                       const Bytes& bigEndianSignature) {
        HashRef hash = 0;
        if (!CreateHash(provider, CALG_SHA_256, 0, hash)) {
            return false;
        }
        const bool valid = HashData(hash, message, 0) &&
                           VerifySignature(hash, Reversed(bigEndianSignature), key, 0);
        EXPECT_TRUE(DestroyHash(hash));
        return valid;
    }

    // The big-endian ciphertext, or empty when refused.
    static Bytes Encrypt(KeyRef key, const Bytes& message, std::size_t room) {
        // The platform encrypts in place: the buffer holds the message followed by zeros up to
        // `room`, `length` goes in as the message size and comes out as the ciphertext size.
        Bytes buffer = message;
        // A room below the message size still keeps the whole message. With room k - 1 the
        // platform refuses, since a ciphertext takes k bytes, while room k + 7 still yields k
        // bytes.
        buffer.resize(std::max(room, message.size()), 0);
        auto length = static_cast<std::uint32_t>(message.size());
        if (!platform::Encrypt(key, true, 0, buffer, length)) {
            return {};
        }
        // Trims the spare room to the length the platform reported before reversing to big-endian.
        buffer.resize(length);
        return Reversed(buffer);
    }

    // Returns nullopt on refusal, so a refusal is told apart from an empty plaintext. The
    // plaintext comes back as plain message bytes and is not reversed.
    static std::optional<Bytes> Decrypt(KeyRef key, const Bytes& bigEndianCipher) {
        Bytes buffer = Reversed(bigEndianCipher);
        auto length = static_cast<std::uint32_t>(buffer.size());
        if (!platform::Decrypt(key, true, 0, buffer, length)) {
            return std::nullopt;
        }
        buffer.resize(length);
        return buffer;
    }

    // x^d mod n by openssl, for a hand-made block x of the key's width.
    Bytes RawPrivate(const TestKey& key, const Bytes& block) const {
        // With padding mode none, pkeyutl -decrypt applies the private exponent to the raw block.
        // This turns a hand-made encoding into a signature the platform must judge. The block
        // should be exactly the key's width and below the modulus.
        WriteFile(Scratch("raw.in"), block);
        EXPECT_EQ(Shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " +
                        key.privatePem.string() + " -in " + Scratch("raw.in").string() + " -out " +
                        Scratch("raw.out").string()),
                  0);
        return ReadFile(Scratch("raw.out"));
    }

    // x^e mod n by openssl.
    Bytes RawPublic(const TestKey& key, const Bytes& block) const {
        // The public-exponent twin of RawPrivate: it turns a hand-made padded block into a
        // ciphertext for Decrypt to accept or refuse.
        WriteFile(Scratch("raw.in"), block);
        EXPECT_EQ(Shell("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:none -pubin -inkey " +
                        key.publicPem.string() + " -in " + Scratch("raw.in").string() + " -out " +
                        Scratch("raw.out").string()),
                  0);
        return ReadFile(Scratch("raw.out"));
    }

    // Null outside the suite; SetUpTestSuite sets them and TearDownTestSuite frees them, and every
    // test of the suite shares them.
    static fs::path* folder_;
    static TestKey* key1024_;
    static TestKey* key2048_;
};

fs::path* PlatformOpenssl::folder_ = nullptr;
TestKey* PlatformOpenssl::key1024_ = nullptr;
TestKey* PlatformOpenssl::key2048_ = nullptr;

// Empty, short text, bytes including 00, 80, FF and line ends, and 200 bytes. The vector is built
// once on the first call.
const std::vector<Bytes>& Messages() {
    static const std::vector<Bytes> messages = {
        {}, BytesOf("abc"), {0x00, 0x80, 0xFF, 0xE9, 0x0A, 0x0D}, Bytes(200, 0x5A)};
    return messages;
}

// Under FIPS the 1024-bit key signs nothing: the refusal, never a signature made elsewhere.
TEST_F(PlatformOpenssl, SignaturesVerifyWithOpensslDgst) {
    // The private blob gives the context its key-exchange pair, which Sign uses through the
    // provider rather than the key handle.
    for (const TestKey* key : {key1024_, key2048_}) {
        ProviderHandle provider = 0;
        const KeyRef keyRef = Import(PrivateBlob(key->numbers), CRYPT_EXPORTABLE, &provider);
        ASSERT_NE(keyRef, 0u);
        for (const Bytes& message : Messages()) {
            const Bytes signature = Sign(provider, message);
            if (!SignsEncryptsAndGeneratesAt(static_cast<int>(key->width * 8))) {
                EXPECT_TRUE(signature.empty()) << key->width << "-byte key";
                continue;
            }
            // openssl dgst wants the signature at the full modulus length, so even one whose value
            // has a zero top byte must come back as `width` bytes.
            ASSERT_EQ(signature.size(), key->width);
            WriteFile(Scratch("msg"), message);
            WriteFile(Scratch("sig"), signature);
            // Exit status 0 from dgst -verify means openssl accepted the signature over the
            // message file.
            EXPECT_EQ(
                Shell("openssl dgst -sha256 -verify " + key->publicPem.string() + " -signature " +
                      Scratch("sig").string() + " " + Scratch("msg").string() + " >/dev/null"),
                0)
                << key->width << "-byte key, message of " << message.size() << " bytes";
        }
        EXPECT_TRUE(ReleaseContext(provider, 0));
    }
}

TEST_F(PlatformOpenssl, OpensslSignaturesVerifyAndAlteredOnesFail) {
    ProviderHandle provider = 0;
    // Only the public key is imported, with flags 0, so verification needs no private part.
    const KeyRef key = Import(PublicBlob(key2048_->numbers), 0, &provider);
    ASSERT_NE(key, 0u);
    for (const Bytes& message : Messages()) {
        WriteFile(Scratch("msg"), message);
        // openssl writes a big-endian signature, and Verify reverses it for the platform.
        ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + key2048_->privatePem.string() + " -out " +
                        Scratch("sig").string() + " " + Scratch("msg").string()),
                  0);
        const Bytes signature = ReadFile(Scratch("sig"));
        EXPECT_TRUE(Verify(provider, key, message, signature));

        // One appended zero byte changes the SHA-256 input, so the signature must fail.
        Bytes alteredMessage = message;
        alteredMessage.push_back(0);
        EXPECT_FALSE(Verify(provider, key, alteredMessage, signature));
        Bytes alteredSignature = signature;
        // Flips the lowest bit of the middle byte, which changes the signature's value while
        // keeping its length.
        alteredSignature[alteredSignature.size() / 2] ^= 0x01;
        EXPECT_FALSE(Verify(provider, key, message, alteredSignature));
    }
    // Another key's signature.
    WriteFile(Scratch("msg"), BytesOf("abc"));
    // A 1024-bit key's 128-byte signature against the 2048-bit key must be refused.
    ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + key1024_->privatePem.string() + " -out " +
                    Scratch("sig").string() + " " + Scratch("msg").string()),
              0);
    EXPECT_FALSE(Verify(provider, key, BytesOf("abc"), ReadFile(Scratch("sig"))));
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

TEST_F(PlatformOpenssl, OpensslCiphertextsDecrypt) {
    // A private blob with the default CRYPT_EXPORTABLE flag; decryption goes through the key
    // handle itself.
    const KeyRef key = Import(PrivateBlob(key2048_->numbers));
    ASSERT_NE(key, 0u);
    // pkeyutl pads with PKCS #1 v1.5 by default. The messages are empty, short, k - 11 bytes (the
    // most that 00 02, eight padding bytes and a 00 leave room for), and one starting with a zero
    // byte that must not be lost.
    for (const Bytes& message :
         {Bytes{}, BytesOf("abc"), Bytes(key2048_->width - 11, 0xC3), Bytes{0x00, 0x41}}) {
        WriteFile(Scratch("msg"), message);
        ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + key2048_->publicPem.string() +
                        " -in " + Scratch("msg").string() + " -out " + Scratch("ct").string()),
                  0);
        // Comparing the optional with the message fails on nullopt as well as on wrong bytes.
        EXPECT_EQ(Decrypt(key, ReadFile(Scratch("ct"))), message);
    }
    EXPECT_TRUE(DestroyKey(key));
}

TEST_F(PlatformOpenssl, CiphertextsDecryptWithOpensslAndNeverRepeat) {
    // Encryption needs only the public key.
    const KeyRef key = Import(PublicBlob(key2048_->numbers), 0);
    ASSERT_NE(key, 0u);
    for (const Bytes& message : {Bytes{}, BytesOf("abc"), Bytes(key2048_->width - 11, 0x80)}) {
        const Bytes first = Encrypt(key, message, key2048_->width);
        const Bytes second = Encrypt(key, message, key2048_->width);
        ASSERT_EQ(first.size(), key2048_->width);
        // The padding bytes are random, so two encryptions of the same message must differ, yet
        // both must decrypt to it.
        EXPECT_NE(first, second);
        for (const Bytes& cipher : {first, second}) {
            WriteFile(Scratch("ct"), cipher);
            // Default PKCS #1 v1.5 decryption by openssl with the private PEM.
            ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + key2048_->privatePem.string() +
                            " -in " + Scratch("ct").string() + " -out " + Scratch("pt").string()),
                      0);
            EXPECT_EQ(ReadFile(Scratch("pt")), message);
        }
    }
}

TEST_F(PlatformOpenssl, EncryptionRefusesOversizeMessagesAndShortBuffers) {
    // k is 256 for the 2048-bit key.
    const std::size_t k = key2048_->width;
    const KeyRef key = Import(PublicBlob(key2048_->numbers), 0);
    ASSERT_NE(key, 0u);
    // k - 11 = 245 bytes is the largest message that fits; one byte more is refused.
    EXPECT_EQ(Encrypt(key, Bytes(k - 11, 1), k).size(), k);
    EXPECT_TRUE(Encrypt(key, Bytes(k - 10, 1), k).empty());
    // A 5-byte message with only k - 1 bytes of room is refused, because the ciphertext needs k
    // bytes.
    EXPECT_TRUE(Encrypt(key, Bytes(5, 1), k - 1).empty());
    EXPECT_EQ(Encrypt(key, Bytes(5, 1), k + 7).size(), k);
}

// A type 2 block: 00 02, `padding` non-zero bytes, 00, message; filled out to the key's width.
Bytes EncryptionBlock(std::size_t width, std::uint8_t type, std::size_t padding, bool separator,
                      const Bytes& message) {
    // The filler byte is always 0x17, which is non-zero, and `type` is a parameter so wrong types
    // can be built. The caller sizes `padding` to fill the width. For k = 128 and "secret" that is
    // 128 - 3 - 6 = 119.
    Bytes block = {0x00, type};
    block.insert(block.end(), padding, 0x17);
    if (separator) {
        block.push_back(0x00);
    }
    block.insert(block.end(), message.begin(), message.end());
    EXPECT_EQ(block.size(), width);
    return block;
}

TEST_F(PlatformOpenssl, DecryptionAcceptsOnlyValidPadding) {
    // The 1024-bit key; decryption is not gated by SignsEncryptsAndGeneratesAt here, unlike
    // signing.
    const TestKey& key = *key1024_;
    const std::size_t k = key.width;
    const KeyRef keyRef = Import(PrivateBlob(key.numbers));
    ASSERT_NE(keyRef, 0u);
    const Bytes message = BytesOf("secret");
    struct Case {
        const char* name;
        Bytes block;
        bool decrypts;
    };
    // Both "eight bytes" and "seven bytes" fill exactly k: 2 + 8 + 1 + (k - 11) and 2 + 7 + 1 + (k
    // - 10). So only the padding count differs, and fewer than eight must be refused. "no zero
    // separator" fills k - 2 bytes of padding with no 00 anywhere.
    const Case cases[] = {
        {"valid", EncryptionBlock(k, 2, k - 3 - message.size(), true, message), true},
        {"valid, eight bytes of padding", EncryptionBlock(k, 2, 8, true, Bytes(k - 11, 0x33)),
         true},
        {"block type 1", EncryptionBlock(k, 1, k - 3 - message.size(), true, message), false},
        {"no zero separator", EncryptionBlock(k, 2, k - 2, false, {}), false},
        {"seven bytes of padding", EncryptionBlock(k, 2, 7, true, Bytes(k - 10, 0x33)), false},
    };
    for (const Case& c : cases) {
        // The block is raised to the public exponent by openssl and then given to the platform, as
        // a real ciphertext would be.
        const auto plain = Decrypt(keyRef, RawPublic(key, c.block));
        EXPECT_EQ(plain.has_value(), c.decrypts) << c.name;
        // An accepted plaintext must be the tail of the block after the separator, compared over
        // the plaintext's own length.
        if (c.decrypts && plain) {
            EXPECT_EQ(
                Bytes(c.block.end() - static_cast<std::ptrdiff_t>(plain->size()), c.block.end()),
                *plain)
                << c.name;
        }
    }

    // The same valid ciphertext, then variants: a leading zero keeps the value but makes it k + 1
    // bytes, dropping the first byte makes it k - 1 bytes, and the modulus itself is not below n.
    // All must be refused.
    const Bytes good = RawPublic(key, cases[0].block);
    Bytes longer = good;
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(Decrypt(keyRef, longer)) << "k + 1 bytes with the same value";
    EXPECT_FALSE(Decrypt(keyRef, Bytes(good.begin() + 1, good.end()))) << "k - 1 bytes";
    EXPECT_FALSE(Decrypt(keyRef, key.numbers.n)) << "the modulus itself";

    // Without the private part, decryption of even a good ciphertext is refused.
    const KeyRef publicOnly = Import(PublicBlob(key.numbers), 0);
    EXPECT_FALSE(Decrypt(publicOnly, good)) << "no private key";
}

// An EMSA-PKCS1-v1_5 block: 00 01 FF.. 00 T, with T and the fill byte given.
Bytes SignatureBlock(std::size_t width, std::uint8_t type, std::uint8_t fill, const Bytes& t) {
    // The fill count is width - 3 - t.size(). With the 51-byte T of
    // VerificationAcceptsExactlyOneEncoding and k = 256, that is 202 fill bytes. A longer T takes
    // fill bytes away, so the block always stays k bytes.
    Bytes block = {0x00, type};
    block.insert(block.end(), width - 3 - t.size(), fill);
    block.push_back(0x00);
    block.insert(block.end(), t.begin(), t.end());
    return block;
}

TEST_F(PlatformOpenssl, VerificationAcceptsExactlyOneEncoding) {
    const TestKey& key = *key2048_;
    const std::size_t k = key.width;
    ProviderHandle provider = 0;
    // A public-only import with flags 0; its context is kept for CreateHash in Verify.
    const KeyRef keyRef = Import(PublicBlob(key.numbers), 0, &provider);
    ASSERT_NE(keyRef, 0u);

    const Bytes message = BytesOf("abc");
    // The same 32 bytes go into every case, so each case differs from the exact encoding only in
    // the part its name gives.
    const Bytes digest = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // Builds SEQUENCE { SEQUENCE { algorithm }, OCTET STRING of 32 bytes }, with one-byte lengths
    // since everything stays below 0x80. With the 13-byte identifier the inner part is 2 + 13 + 2
    // + 32 = 49 bytes and the whole is 51.
    auto digestInfo = [&](const Bytes& algorithm) {
        Bytes inner = {0x30, static_cast<std::uint8_t>(algorithm.size())};
        inner.insert(inner.end(), algorithm.begin(), algorithm.end());
        inner.insert(inner.end(), {0x04, 0x20});
        inner.insert(inner.end(), digest.begin(), digest.end());
        Bytes out = {0x30, static_cast<std::uint8_t>(inner.size())};
        out.insert(out.end(), inner.begin(), inner.end());
        return out;
    };
    const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    Bytes sha256WithNull = sha256;
    sha256WithNull.insert(sha256WithNull.end(), {0x05, 0x00});
    Bytes sha384WithNull = sha256WithNull;
    // Changes only the identifier's last byte, so this T differs from `good` in a single byte.
    sha384WithNull[10] = 0x02;
    const Bytes good = digestInfo(sha256WithNull);
    // The extra byte sits after the digest while the outer length still says 49, so the encoding
    // carries bytes past its own end.
    Bytes trailing = good;
    trailing.push_back(0x00);

    struct Case {
        const char* name;
        Bytes block;
        bool valid;
    };
    const Case cases[] = {
        {"exact encoding", SignatureBlock(k, 1, 0xFF, good), true},
        {"parameters absent", SignatureBlock(k, 1, 0xFF, digestInfo(sha256)), false},
        {"another hash's identifier", SignatureBlock(k, 1, 0xFF, digestInfo(sha384WithNull)),
         false},
        {"padding byte not FF", SignatureBlock(k, 1, 0xFE, good), false},
        {"block type 2", SignatureBlock(k, 2, 0xFF, good), false},
        {"bytes after the digest", SignatureBlock(k, 1, 0xFF, trailing), false},
    };
    for (const Case& c : cases) {
        // RawPrivate makes the signature from the hand-made block, so only the exact encoding of
        // SHA-256 over "abc" may verify.
        EXPECT_EQ(Verify(provider, keyRef, message, RawPrivate(key, c.block)), c.valid) << c.name;
    }

    // Variants of a valid signature by length and value: k + 1 bytes with the same value, k - 1
    // bytes, n itself, all-FF above n, and empty. Every one must fail.
    const Bytes signature = RawPrivate(key, cases[0].block);
    Bytes longer = signature;
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(Verify(provider, keyRef, message, longer)) << "k + 1 bytes with the same value";
    EXPECT_FALSE(Verify(provider, keyRef, message, Bytes(signature.begin() + 1, signature.end())));
    EXPECT_FALSE(Verify(provider, keyRef, message, key.numbers.n)) << "the modulus itself";
    // key.numbers.n is k bytes because its leading zero was stripped, so this and the all-FF case
    // keep the right length and fail on value alone.
    EXPECT_FALSE(Verify(provider, keyRef, message, Bytes(k, 0xFF))) << "above the modulus";
    EXPECT_FALSE(Verify(provider, keyRef, message, {})) << "empty";
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

// Numbers that do not form one key are the core's to refuse, before any blob reaches this
// layer (keys/key_consistency.h): the key text of the blob's numbers goes through the import.
bool ImportsThroughTheCore(const Bytes& privateBlob) {
    // Rebuilds the blob's numbers as RSAPrivateKey DER and hands them to the core as base64 text.
    // A zero handle means refusal; an accepted handle is freed, and that must return 1.
    const ByteString der = ToBytes(RsaPrivateKeyDerFromBlob(privateBlob));
    const KeyHandle handle = ImportPrivateKey(Base64Encode(der));
    if (handle == 0) {
        return false;
    }
    EXPECT_EQ(FreeKeyHandle(handle), 1);
    return true;
}

// blob's little-endian number field at `offset` plus 2, carried through.
void AddTwo(Bytes& blob, std::size_t offset) {
    // Adds 2 at the low byte and carries upward until nothing is left. For example FF FE becomes
    // 01 FF: FF + 2 = 0x101 keeps 01 and carries 1, then FE + 1 = FF.
    unsigned carry = 2;
    for (std::size_t i = offset; carry != 0; ++i) {
        const unsigned sum = blob[i] + carry;
        blob[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
}

TEST_F(PlatformOpenssl, ImportRefusesMalformedBlobsAndInconsistentKeys) {
    // The 1024-bit key's width of 128 is even, so width / 2 equals the rounded-up half that
    // PrivateBlob uses.
    const KeyNumbers& key = key1024_->numbers;
    const std::size_t width = key.n.size();
    const std::size_t half = width / 2;
    const Bytes publicBlob = PublicBlob(key);
    const Bytes privateBlob = PrivateBlob(key);
    // The unchanged blobs must import on both paths, so any refusal below comes from its one
    // change.
    ASSERT_NE(Import(publicBlob), 0u);
    ASSERT_NE(Import(privateBlob), 0u);
    ASSERT_TRUE(ImportsThroughTheCore(privateBlob));

    // For 128 bytes: p = 148, dP = 276 (past p and q), dQ = 340, qInv = 404, d = 468. Each change
    // flips a low bit of one number.
    const std::size_t p = 20 + width, dP = p + 2 * half, dQ = dP + half, qInv = dQ + half,
                      d = qInv + half;
    // Who refuses: this layer (the blob's layout and what it holds) or the core (numbers that
    // do not belong together, in a blob this layer would take).
    enum class By { Layer, Core };
    struct Case {
        const char* name;
        bool isPrivate;
        By by;
        std::function<void(Bytes&)> change;
    };
    // The exponent 0x010001 lies in bytes 16 to 19 low byte first, so clearing b[16] makes
    // 0x010000, which is even. Setting b[16] to 3 and b[18] to 0 makes the exponent 3. The
    // modulus's top byte is at 20 + width - 1, its low byte at 20. For 1024 bits b[12] is 0x00, so
    // adding 8 declares 1032 bits.
    const Case cases[] = {
        {"blob type", false, By::Layer, [](Bytes& b) { b[0] = 0x07; }},
        {"version", false, By::Layer, [](Bytes& b) { b[1] = 0x03; }},
        {"reserved bytes", true, By::Layer, [](Bytes& b) { b[2] = 0x01; }},
        {"algorithm CALG_RSA_SIGN", true, By::Layer, [](Bytes& b) { b[5] = 0x24; }},
        {"private magic in a public blob", false, By::Layer, [](Bytes& b) { b[11] = '2'; }},
        {"public magic in a private blob", true, By::Layer, [](Bytes& b) { b[11] = '1'; }},
        {"bit length 8 more than the blob", false, By::Layer, [](Bytes& b) { b[12] += 8; }},
        {"bit length 16 less than the blob", true, By::Layer, [](Bytes& b) { b[12] -= 16; }},
        {"one byte too many", false, By::Layer, [](Bytes& b) { b.push_back(0); }},
        {"one byte too few", true, By::Layer, [](Bytes& b) { b.pop_back(); }},
        {"header only", false, By::Layer, [](Bytes& b) { b.resize(20); }},
        {"exponent 0", false, By::Layer,
         [](Bytes& b) { std::fill(b.begin() + 16, b.begin() + 20, 0); }},
        {"exponent 1", false, By::Layer,
         [](Bytes& b) { b[16] = 1, b[17] = 0, b[18] = 0, b[19] = 0; }},
        {"even exponent", false, By::Layer, [](Bytes& b) { b[16] = 0x00; }},
        {"modulus with a zero top byte", false, By::Layer,
         [&](Bytes& b) { b[20 + width - 1] = 0; }},
        {"even modulus", false, By::Layer, [](Bytes& b) { b[20] &= 0xFE; }},
        {"n is not p*q", true, By::Core, [&](Bytes& b) { b[p] ^= 0x02; }},
        {"exponent1 is not d mod (p-1)", true, By::Core, [&](Bytes& b) { b[dP] ^= 0x01; }},
        {"exponent2 is not d mod (q-1)", true, By::Core, [&](Bytes& b) { b[dQ] ^= 0x01; }},
        {"coefficient is not q^-1 mod p", true, By::Core, [&](Bytes& b) { b[qInv] ^= 0x01; }},
        {"d does not match its CRT numbers", true, By::Core, [&](Bytes& b) { b[d] ^= 0x01; }},
        {"d + 2", true, By::Core, [&](Bytes& b) { AddTwo(b, d); }},
        {"public exponent does not match d", true, By::Core,
         [](Bytes& b) { b[16] = 0x03, b[18] = 0; }},
    };
    for (const Case& c : cases) {
        // Each case changes its own copy of the unaltered blob.
        Bytes blob = c.isPrivate ? privateBlob : publicBlob;
        c.change(blob);
        // Layer cases must fail Import; Core cases go through ImportsThroughTheCore, since this
        // layer would take them.
        if (c.by == By::Layer) {
            EXPECT_EQ(Import(blob), 0u) << c.name;
        } else {
            EXPECT_FALSE(ImportsThroughTheCore(blob)) << c.name;
        }
    }

    // A 1032-bit blob whose five prime-related fields are rounded down to 64 bytes, not up.
    Bytes oddWidth = privateBlob;
    // 1032 bits is 129 bytes, whose fields PrivateBlob would make 65 bytes. Here the blob is 20 +
    // 129 + 320 + 129 = 598 bytes instead of 603, filled with 0x11, and must be refused.
    oddWidth[12] = 0x08, oddWidth[13] = 0x04;  // 1032 bits
    oddWidth.resize(20 + 129 + 5 * 64 + 129, 0x11);
    EXPECT_EQ(Import(oddWidth), 0u);

    EXPECT_EQ(Import(publicBlob, 0x4000), 0u) << "unknown import flag";
    // An empty blob has no header and is refused.
    EXPECT_EQ(Import({}), 0u);
}

// Every inverse of e modulo lambda = lcm(p - 1, q - 1) below n is the key's d: the key with
// d = (d mod lambda) + lambda imports, and signs as the key does.
TEST_F(PlatformOpenssl, AnotherInverseOfTheExponentImportsAndSignsAlike) {
    // Builds d' = (d mod lambda) + lambda. Since d × e ≡ 1 mod lambda, d' is an inverse as well.
    // For example, p = 5 and q = 11 give lambda = lcm(4, 10) = 20; with e = 3 and d = 7, d' = 27
    // and 27 × 3 = 81 ≡ 1 mod 20.
    const KeyNumbers& key = key2048_->numbers;
    // BN_bin2bn allocates a new BIGNUM from big-endian bytes; each one is freed in the loop below.
    const auto bn = [](const Bytes& bigEndian) {
        return BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr);
    };
    BN_CTX* ctx = BN_CTX_new();
    // pMinus1 and qMinus1 start as p and q, and BN_sub_word lowers them in place.
    BIGNUM* pMinus1 = bn(key.p);
    BIGNUM* qMinus1 = bn(key.q);
    BIGNUM* d = bn(key.d);
    BIGNUM* gcd = BN_new();
    BIGNUM* lambda = BN_new();
    BIGNUM* other = BN_new();
    // The && chain stops at the first failing call. BN_div divides lambda by the gcd in place,
    // turning (p-1)(q-1) into lcm(p - 1, q - 1).
    ASSERT_TRUE(BN_sub_word(pMinus1, 1) && BN_sub_word(qMinus1, 1) &&
                BN_gcd(gcd, pMinus1, qMinus1, ctx) && BN_mul(lambda, pMinus1, qMinus1, ctx) &&
                BN_div(lambda, nullptr, lambda, gcd, ctx) && BN_mod(other, d, lambda, ctx) &&
                BN_add(other, other, lambda));
    KeyNumbers numbers = key;
    // BN_num_bytes gives the length without leading zeros, the same form the other KeyNumbers
    // fields keep.
    numbers.d.resize(static_cast<std::size_t>(BN_num_bytes(other)));
    BN_bn2bin(other, numbers.d.data());
    // If d already equalled (d mod lambda) + lambda, the two keys would not differ and the test
    // would prove nothing, so it stops.
    ASSERT_NE(numbers.d, key.d);
    for (BIGNUM* number : {pMinus1, qMinus1, d, gcd, lambda, other}) {
        BN_free(number);
    }
    BN_CTX_free(ctx);

    ASSERT_TRUE(ImportsThroughTheCore(PrivateBlob(numbers)));
    ProviderHandle original = 0;
    ProviderHandle otherD = 0;
    ASSERT_NE(Import(PrivateBlob(key), CRYPT_EXPORTABLE, &original), 0u);
    ASSERT_NE(Import(PrivateBlob(numbers), CRYPT_EXPORTABLE, &otherD), 0u);
    // The same n and an equivalent d give the same value x^d mod n, so the deterministic
    // signatures must match byte for byte.
    for (const Bytes& message : Messages()) {
        EXPECT_EQ(Sign(otherD, message), Sign(original, message)) << message.size() << " bytes";
    }
    EXPECT_TRUE(ReleaseContext(original, 0));
    EXPECT_TRUE(ReleaseContext(otherD, 0));
}

TEST_F(PlatformOpenssl, ImportTakesModuliFrom384To16384Bits) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    // 47 bytes is 376 bits and 48 is 384; 2048 bytes is 16384 bits and 2049 is one byte past the
    // top.
    for (const Case c : {Case{47, false}, Case{48, true}, Case{2048, true}, Case{2049, false}}) {
        KeyNumbers numbers;
        // 0xA5 gives a top byte that is non-zero; the last big-endian byte is the low byte, so
        // 0x01 makes the modulus odd.
        numbers.n = Bytes(c.bytes, 0xA5);
        numbers.n.back() = 0x01;  // odd; the public operations never test primality
        numbers.e = {0x01, 0x00, 0x01};
        const KeyRef key = Import(PublicBlob(numbers));
        EXPECT_EQ(key != 0, c.accepted) << c.bytes << " bytes";
        if (key != 0) {
            std::array<std::uint8_t, 4> bits{};
            std::uint32_t length = 0;
            // KP_BLOCKLEN is four bytes, least significant first, and holds the bit count; three
            // bytes cover 16384.
            ASSERT_TRUE(GetKeyParam(key, KP_BLOCKLEN, bits, length, 0));
            EXPECT_EQ(length, 4u);
            EXPECT_EQ(bits[0] | bits[1] << 8 | bits[2] << 16, c.bytes * 8);
        }
    }
}

TEST_F(PlatformOpenssl, ExportGivesBackTheImportedBlobs) {
    for (const Bytes& blob : {PublicBlob(key2048_->numbers), PrivateBlob(key2048_->numbers)}) {
        const KeyRef key = Import(blob, CRYPT_EXPORTABLE);
        ASSERT_NE(key, 0u);
        std::uint32_t size = 0;
        // Uses the blob's own first byte as the export type, so each blob is asked back in its own
        // kind. An empty buffer first asks for the size.
        ASSERT_TRUE(ExportKey(key, blob[0], 0, {}, size));
        EXPECT_EQ(size, blob.size());
        Bytes exported(size);
        std::uint32_t written = 0;
        ASSERT_TRUE(ExportKey(key, blob[0], 0, exported, written));
        EXPECT_EQ(written, blob.size());
        EXPECT_EQ(exported, blob);
        // One byte less than the reported size must be refused.
        Bytes tooShort(size - 1);
        EXPECT_FALSE(ExportKey(key, blob[0], 0, tooShort, written));
    }
    // Matches the layouts worked out at PublicBlob and PrivateBlob: 276 and 1172 bytes for
    // 256-byte numbers.
    EXPECT_EQ(PrivateBlob(key2048_->numbers).size(), 1172u);
    EXPECT_EQ(PublicBlob(key2048_->numbers).size(), 276u);
}

// The private export is allowed by CRYPT_EXPORTABLE at import, and by CRYPT_EXPORTABLE or
// CRYPT_ARCHIVABLE at generation; never for a public key.
TEST_F(PlatformOpenssl, PrivateExportFollowsTheKeysFlags) {
    // A case pairs a key maker with whether the private export should be allowed.
    struct Case {
        const char* name;
        std::function<KeyRef()> make;
        bool exportable;
    };
    // The key size goes in the top 16 bits of the flags word and the flags in the low bits. Each
    // generated key gets its own context.
    auto generated = [](std::uint32_t flags) {
        const ProviderHandle provider = NewContext();
        KeyRef key = 0;
        const auto bits = static_cast<std::uint32_t>(QuickGeneratedBits());
        EXPECT_TRUE(GenKey(provider, AT_KEYEXCHANGE, bits << 16 | flags, key));
        return key;
    };
    const Case cases[] = {
        {"imported, flags 0", [&] { return Import(PrivateBlob(key1024_->numbers), 0); }, false},
        {"imported, exportable",
         [&] { return Import(PrivateBlob(key1024_->numbers), CRYPT_EXPORTABLE); }, true},
        {"public key, exportable",
         [&] { return Import(PublicBlob(key1024_->numbers), CRYPT_EXPORTABLE); }, false},
        {"generated, flags 0", [&] { return generated(0); }, false},
        {"generated, archivable", [&] { return generated(CRYPT_ARCHIVABLE); }, true},
        {"generated, exportable", [&] { return generated(CRYPT_EXPORTABLE); }, true},
    };
    for (const Case& c : cases) {
        const KeyRef key = c.make();
        ASSERT_NE(key, 0u) << c.name;
        std::uint32_t size = 0;
        // The public part can be exported from every key, whatever its flags.
        EXPECT_TRUE(ExportKey(key, PUBLICKEYBLOB, 0, {}, size)) << c.name;
        // The size query alone shows whether the private export is allowed.
        EXPECT_EQ(ExportKey(key, PRIVATEKEYBLOB, 0, {}, size), c.exportable) << c.name;
        if (c.exportable) {
            Bytes blob(size);
            EXPECT_TRUE(ExportKey(key, PRIVATEKEYBLOB, 0, blob, size)) << c.name;
        }
    }
}

TEST_F(PlatformOpenssl, GeneratedKeysPassOpensslsCheckAndWork) {
    const ProviderHandle provider = NewContext();
    KeyRef key = 0;
    // 2048 bits in the top half of the flags; CRYPT_ARCHIVABLE makes the private export possible.
    ASSERT_TRUE(GenKey(provider, AT_KEYEXCHANGE, 2048u << 16 | CRYPT_ARCHIVABLE, key));
    std::uint32_t size = 0;
    ASSERT_TRUE(ExportKey(key, PRIVATEKEYBLOB, 0, {}, size));
    ASSERT_EQ(size, 1172u);
    Bytes blob(size);
    ASSERT_TRUE(ExportKey(key, PRIVATEKEYBLOB, 0, blob, size));
    // Bytes 12 to 19 are the bit length 2048 and the exponent 65537, each least significant byte
    // first.
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 20),
              (Bytes{0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));
    WriteFile(Scratch("generated.der"), RsaPrivateKeyDerFromBlob(blob));
    // The shell's pipeline status is grep's, so 0 means openssl printed "RSA key ok" for the
    // blob's numbers.
    EXPECT_EQ(Shell("openssl rsa -check -noout -inform DER -in " +
                    Scratch("generated.der").string() + " | grep -q 'RSA key ok'"),
              0);
    // The public PEM for openssl dgst -verify comes from the exported numbers, not from the
    // platform.
    ASSERT_EQ(Shell("openssl rsa -inform DER -in " + Scratch("generated.der").string() +
                    " -pubout -out " + Scratch("generated.pub.pem").string()),
              0);

    // The context signs with its new pair; openssl agrees.
    const Bytes signature = Sign(provider, BytesOf("abc"));
    WriteFile(Scratch("msg"), BytesOf("abc"));
    WriteFile(Scratch("sig"), signature);
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Scratch("generated.pub.pem").string() +
                    " -signature " + Scratch("sig").string() + " " + Scratch("msg").string() +
                    " >/dev/null"),
              0);
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

// Under FIPS the sizes below 2048 bits are refused as well.
TEST_F(PlatformOpenssl, GenerationTakesSizesFrom512To16384InStepsOf8) {
    struct Case {
        std::uint32_t bits;      // what the flags carry
        std::uint32_t expected;  // 0: refused
    };
    // 0 asks for the default, 2048. 512, 520 and 2056 are multiples of 8 in range. 511 and 513 are
    // not multiples of 8, 504 is below 512, and 16392 and 0xFFFF are above 16384.
    const Case cases[] = {{0, 2048}, {512, 512}, {520, 520}, {2056, 2056}, {511, 0},
                          {513, 0},  {504, 0},   {16392, 0}, {0xFFFF, 0}};
    for (Case c : cases) {
        // A size the run's mode refuses is expected to fail like any other refused size.
        if (!SignsEncryptsAndGeneratesAt(static_cast<int>(c.expected))) {
            c.expected = 0;
        }
        const ProviderHandle provider = NewContext();
        KeyRef key = 0;
        const bool made = GenKey(provider, AT_KEYEXCHANGE, c.bits << 16 | CRYPT_ARCHIVABLE, key);
        EXPECT_EQ(made, c.expected != 0) << c.bits;
        if (made) {
            std::array<std::uint8_t, 4> bits{};
            std::uint32_t length = 0;
            ASSERT_TRUE(GetKeyParam(key, KP_BLOCKLEN, bits, length, 0));
            // Two low bytes of KP_BLOCKLEN are enough for every size that can be made.
            EXPECT_EQ(bits[0] | bits[1] << 8, c.expected) << c.bits;
        } else {
            EXPECT_EQ(key, 0u);
        }
        EXPECT_TRUE(ReleaseContext(provider, 0));
    }
    const ProviderHandle provider = NewContext();
    KeyRef key = 0;
    // Only AT_KEYEXCHANGE generation is taken, and a low flag bit the layer does not know is
    // refused.
    EXPECT_FALSE(GenKey(provider, 2 /* AT_SIGNATURE */, 512u << 16, key));
    EXPECT_FALSE(GenKey(provider, AT_KEYEXCHANGE, 512u << 16 | 0x2, key)) << "unknown flag";
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

// A 2056-bit key has an odd modulus width (257 bytes): its private blob has 129-byte fields for
// the five prime-related numbers, 20 + 2 x 257 + 5 x 129 bytes in all, and holds the key whole.
TEST_F(PlatformOpenssl, OddWidthKeysExportTheirWholePair) {
    const ProviderHandle provider = NewContext();
    KeyRef key = 0;
    // 2056 bits is 257 bytes.
    ASSERT_TRUE(GenKey(provider, AT_KEYEXCHANGE, 2056u << 16 | CRYPT_EXPORTABLE, key));
    std::uint32_t size = 0;
    EXPECT_TRUE(ExportKey(key, PUBLICKEYBLOB, 0, {}, size));
    // The public blob is 20 + 257 = 277 bytes, and the private one is 20 + 514 + 645 = 1179.
    EXPECT_EQ(size, 20u + 257u);
    ASSERT_TRUE(ExportKey(key, PRIVATEKEYBLOB, 0, {}, size));
    ASSERT_EQ(size, 1179u);
    Bytes blob(size);
    ASSERT_TRUE(ExportKey(key, PRIVATEKEYBLOB, 0, blob, size));
    // 0x0808 is 2056, stored least significant byte first.
    EXPECT_EQ(Bytes(blob.begin() + 12, blob.begin() + 14), (Bytes{0x08, 0x08}));
    WriteFile(Scratch("generated2056.der"), RsaPrivateKeyDerFromBlob(blob));
    EXPECT_EQ(Shell("openssl rsa -check -noout -inform DER -in " +
                    Scratch("generated2056.der").string() + " | grep -q 'RSA key ok'"),
              0);
    // The signature is the full 257-byte width.
    EXPECT_EQ(Sign(provider, BytesOf("abc")).size(), 257u);
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

// openssl's keys of odd modulus widths (1025 and 1032 bits: 129 bytes; 3000 bits: 375) import
// with the half-width fields rounded up and export the same blob back.
TEST_F(PlatformOpenssl, OddWidthKeysImportAndExportTheSameBlob) {
    // stem.substr(7) drops "widths/", so scratch files are named like "rsa1025". The public PEM is
    // derived here into the scratch folder.
    for (const char* stem : {"widths/rsa1025", "widths/rsa1032", "widths/rsa3000"}) {
        SCOPED_TRACE(stem);
        const std::string fixture = std::string(QARVEX_TEST_DATA) + "/keys/" + stem;
        const std::string base = Scratch(std::string(stem).substr(7)).string();
        ASSERT_EQ(Shell("openssl pkey -in " + fixture + ".pem -pubout -out " + base + ".pub.pem"),
                  0);
        const TestKey key = Numbers(fixture + ".pem", base + ".pub.pem", base);
        ASSERT_EQ(key.width % 2, 1u);
        const Bytes blob = PrivateBlob(key.numbers);
        // For 1025 bits, 129 bytes gives 20 + 258 + 5 × 65 = 603. For 3000 bits, 375 bytes gives
        // 20 + 750 + 5 × 188 = 1710.
        ASSERT_EQ(blob.size(), 20 + 2 * key.width + 5 * ((key.width + 1) / 2));
        const KeyRef keyRef = Import(blob);
        ASSERT_NE(keyRef, 0u);
        Bytes exported(blob.size());
        std::uint32_t length = 0;
        ASSERT_TRUE(ExportKey(keyRef, PRIVATEKEYBLOB, 0, exported, length));
        EXPECT_EQ(length, blob.size());
        EXPECT_EQ(exported, blob);
    }
}

// A 2047-bit modulus fills 256 bytes with a top byte below 0x80: the key still counts 2048 bits,
// and every operation works on whole 256-byte blocks. FIPS counts the modulus's own 2047 bits:
// below its minimum, so there the key decrypts but signs nothing.
TEST_F(PlatformOpenssl, ModulusWithASmallTopByteCountsWholeBytes) {
    // openssl makes a 2047-bit modulus, which still needs 256 bytes.
    const TestKey key = MakeKey(2047);
    ASSERT_EQ(key.width, 256u);
    ASSERT_LT(key.numbers.n.front(), 0x80);
    const Bytes blob = PrivateBlob(key.numbers);
    ProviderHandle provider = 0;
    const KeyRef keyRef = Import(blob, CRYPT_EXPORTABLE, &provider);
    ASSERT_NE(keyRef, 0u);

    std::array<std::uint8_t, 4> bits{};
    std::uint32_t length = 0;
    ASSERT_TRUE(GetKeyParam(keyRef, KP_BLOCKLEN, bits, length, 0));
    // The platform counts bits from the byte width: 256 × 8 = 2048.
    EXPECT_EQ(bits[0] | bits[1] << 8, 2048);
    Bytes exported(blob.size());
    ASSERT_TRUE(ExportKey(keyRef, PRIVATEKEYBLOB, 0, exported, length));
    EXPECT_EQ(exported, blob);

    WriteFile(Scratch("msg"), BytesOf("abc"));
    const Bytes signature = Sign(provider, BytesOf("abc"));
    // When this size may sign, openssl must accept the signature; otherwise Sign must come back
    // empty while decryption below still works.
    if (SignsEncryptsAndGeneratesAt(2047)) {
        WriteFile(Scratch("sig"), signature);
        EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + key.publicPem.string() + " -signature " +
                        Scratch("sig").string() + " " + Scratch("msg").string() + " >/dev/null"),
                  0);
    } else {
        EXPECT_TRUE(signature.empty());
    }
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + key.publicPem.string() + " -in " +
                    Scratch("msg").string() + " -out " + Scratch("ct").string()),
              0);
    EXPECT_EQ(Decrypt(keyRef, ReadFile(Scratch("ct"))), BytesOf("abc"));
    EXPECT_TRUE(ReleaseContext(provider, 0));
}

TEST_F(PlatformOpenssl, DeadHandlesAreRefusedEverywhere) {
    const Bytes privateBlob = PrivateBlob(key2048_->numbers);
    ProviderHandle provider = 0;
    const KeyRef key = Import(privateBlob, CRYPT_EXPORTABLE, &provider);
    ASSERT_NE(key, 0u);
    // Keys and contexts are told apart: each handle is live only as its own kind.
    EXPECT_TRUE(IsLiveKey(key));
    EXPECT_TRUE(IsLiveProvider(provider));
    EXPECT_FALSE(IsLiveKey(provider)) << "a context is not a key";
    EXPECT_FALSE(IsLiveProvider(key)) << "a key is not a context";

    ASSERT_TRUE(DestroyKey(key));
    EXPECT_FALSE(IsLiveKey(key));
    // A second destroy of the same key is refused, and so are encryption and export with it.
    EXPECT_FALSE(DestroyKey(key));
    EXPECT_TRUE(Encrypt(key, BytesOf("abc"), key2048_->width).empty());
    std::uint32_t size = 0;
    EXPECT_FALSE(ExportKey(key, PUBLICKEYBLOB, 0, {}, size));
    // The context keeps its key-exchange pair after the key handle is gone.
    EXPECT_EQ(Sign(provider, BytesOf("abc")).size(), key2048_->width);

    // Releasing a context kills every key still created in it, and a hash made on it can no
    // longer sign.
    KeyRef second = 0;
    // A second key imported straight into the same context, to show that releasing the context
    // reaches it too.
    ASSERT_TRUE(ImportKey(provider, privateBlob, 0, second));
    HashRef hash = 0;
    ASSERT_TRUE(CreateHash(provider, CALG_SHA_256, 0, hash));
    ASSERT_TRUE(ReleaseContext(provider, 0));
    EXPECT_FALSE(IsLiveProvider(provider));
    EXPECT_FALSE(IsLiveKey(second));
    EXPECT_FALSE(ReleaseContext(provider, 0));
    EXPECT_FALSE(DestroyKey(second));
    std::uint32_t length = 0;
    // The hash created before the release can no longer sign. It can still be destroyed once, and
    // after that it is dead for HashData and for a second destroy.
    EXPECT_FALSE(SignHash(hash, AT_KEYEXCHANGE, 0, {}, length));
    EXPECT_TRUE(DestroyHash(hash));
    EXPECT_FALSE(DestroyHash(hash));
    EXPECT_FALSE(HashData(hash, BytesOf("abc"), 0));
    // The released context takes no new hashes or keys.
    EXPECT_FALSE(CreateHash(provider, CALG_SHA_256, 0, hash));
    EXPECT_FALSE(ImportKey(provider, privateBlob, 0, second));

    // Zero, an arbitrary value and all bits set were never handed out, so every liveness check and
    // destroy call must refuse them.
    for (const std::uintptr_t never :
         {std::uintptr_t{0}, std::uintptr_t{0xDEADBEEFCAFEull}, ~std::uintptr_t{0}}) {
        EXPECT_FALSE(IsLiveKey(never));
        EXPECT_FALSE(IsLiveProvider(never));
        EXPECT_FALSE(DestroyKey(never));
        EXPECT_FALSE(ReleaseContext(never, 0));
        EXPECT_FALSE(DestroyHash(never));
    }
}

TEST_F(PlatformOpenssl, SigningNeedsThePrivateKeyOfTheContext) {
    ProviderHandle provider = 0;
    // The public key alone leaves the context with nothing to sign with.
    const KeyRef key = Import(PublicBlob(key1024_->numbers), 0, &provider);
    ASSERT_NE(key, 0u);
    EXPECT_TRUE(Sign(provider, BytesOf("abc")).empty());
    EXPECT_TRUE(ReleaseContext(provider, 0));

    ProviderHandle bare = 0;
    // CRYPT_NEWKEYSET gives a context holding no pair at all, and Sign must come back empty.
    ASSERT_TRUE(AcquireContext(bare, "", "", PROV_RSA_AES, CRYPT_NEWKEYSET));
    EXPECT_TRUE(Sign(bare, BytesOf("abc")).empty());
    EXPECT_TRUE(ReleaseContext(bare, 0));

    ProviderHandle named = 0;
    // A named container and provider type 1 are refused at acquisition.
    EXPECT_FALSE(AcquireContext(named, "container", "", PROV_RSA_AES, 0));
    EXPECT_FALSE(AcquireContext(named, "", "", 1 /* PROV_RSA_FULL */, 0));
}

// Several threads each import, use and drop their own keys, while others use one shared key
// that a last thread destroys part way: results stay right, and a destroyed key is never used
// after it was freed.
TEST_F(PlatformOpenssl, ConcurrentUseAndDestroyStaySound) {
    // The shared key is imported with flags 0 into its own context, and the last thread releases
    // that context, which kills the key, as DeadHandlesAreRefusedEverywhere shows.
    const Bytes privateBlob = PrivateBlob(key2048_->numbers);
    ProviderHandle sharedProvider = 0;
    const KeyRef shared = Import(privateBlob, 0, &sharedProvider);
    ASSERT_NE(shared, 0u);
    // Counts wrong results across threads; it is atomic because every worker increments it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each thread keeps its own number, while the blob, the shared
        // key and the counter are captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                ProviderHandle provider = 0;
                const KeyRef own = Import(privateBlob, 0, &provider);
                const Bytes message = BytesOf("thread " + std::to_string(t));
                // Short-circuit order: a refused import counts as wrong without any use. Otherwise
                // encrypt, decrypt, sign and verify with the thread's own key must all round-trip.
                // Room 256 is the 2048-bit width.
                if (own == 0 || Decrypt(own, Encrypt(own, message, 256)) != message ||
                    !Verify(provider, own, message, Sign(provider, message))) {
                    ++wrong;
                }
                // The thread's own context is released every round, which also kills `own`.
                ReleaseContext(provider, 0);
                // The shared key either works or is already gone; never anything else.
                const Bytes cipher = Encrypt(shared, message, 256);
                if (!cipher.empty()) {
                    const auto plain = Decrypt(shared, cipher);
                    // A nullopt is allowed here, since the shared key may die between encryption
                    // and decryption; only a wrong plaintext counts.
                    if (plain && *plain != message) {
                        ++wrong;
                    }
                }
            }
        });
    }
    threads.emplace_back([&] { ReleaseContext(sharedProvider, 0); });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // After all threads have joined, the release has run, so the shared key must be dead.
    EXPECT_FALSE(IsLiveKey(shared));
}

}  // namespace
}  // namespace qarvex::platform
