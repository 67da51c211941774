/*
 * Tests that the PEM parsers and blob builders accept or refuse DER key structures built here byte
 * by byte. Tlv, Seq, Int and SignedInt encode DER elements, and Pem wraps their base64 in BEGIN
 * and END lines. Each of the public and private case tables drives one parameterized test. On
 * success it checks the parsed numbers and the blob size; on refusal it checks for zeroed outputs
 * and an empty blob. Private structures start from ToyPrivate's valid members, and With changes
 * one member per case. Three plain tests pin how wide the blob fields are for odd and oversized
 * numbers.
 */
#include "keyimport/key_import.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/base64.h"

#include "common/test_bytes.h"

namespace qarvex {
namespace {

// A small DER writer for building key structures with one thing changed at a time.
ByteString Tlv(std::uint8_t tag, const ByteString& content) {
    // The tag is followed by a DER length: one byte below 0x80, 0x81 plus one byte below 0x100,
    // otherwise 0x82 plus two big-endian bytes. For example, a 200-byte content gives tag, 0x81,
    // 0xC8.
    ByteString out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    Append(out, content);
    return out;
}

// Encoded elements are joined in order, and an empty part adds nothing; that is how ToyPrivate's
// empty trailer or a cleared member drops out of the sequence.
ByteString Cat(std::initializer_list<ByteString> parts) {
    ByteString out;
    for (const ByteString& part : parts) {
        Append(out, part);
    }
    return out;
}

// The INTEGER takes its content exactly as given, with no sign byte added, so a case can write
// leading zeros or an empty content on purpose.
ByteString Int(const ByteString& content) {
    return Tlv(0x02, content);
}
ByteString Seq(std::initializer_list<ByteString> parts) {
    return Tlv(0x30, Cat(parts));
}

// The parsers do not pick a format from the label, as the rows that swap labels show.
ByteString Pem(const std::string& label, const ByteString& der) {
    ByteString text = ToBytes("-----BEGIN " + label + "-----\n");
    Append(text, Base64Encode(der));
    Append(text, "\n-----END " + label + "-----\n");
    return text;
}

// The two OIDs let the cases show that the parsers read the key as RSA whatever OID the algorithm
// names.
const ByteString kRsaOid = Tlv(0x06, Bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}));
const ByteString kEcOid = Tlv(0x06, Bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}));
// The AlgorithmIdentifier is the OID followed by a DER NULL (tag 0x05, no content).
const ByteString kRsaAlgorithm = Seq({kRsaOid, Tlv(0x05, {})});

// Toy numbers: the parsers check structure, not arithmetic. The modulus has its top bit set,
// so DER carries it with a 0x00 sign byte.
const ByteString kModulus = Bytes({0xC3, 0x5F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67});
// 0x010001 = 65537; its top byte is below 0x80, so it needs no sign byte.
const ByteString kE65537 = Bytes({0x01, 0x00, 0x01});

// This makes a positive INTEGER from a magnitude, prepending 0x00 when the top bit is set.
// kModulus's eight bytes thus become nine bytes of content.
ByteString SignedInt(const ByteString& magnitude) {
    ByteString content;
    if (!magnitude.empty() && magnitude[0] >= 0x80) {
        content.push_back(0x00);
    }
    Append(content, magnitude);
    return Int(content);
}

// exponentContent passes through Int unchanged, so cases can supply a sign byte, extra zeros or a
// too-wide value.
ByteString Pkcs1Public(const ByteString& exponentContent = kE65537) {
    return Seq({SignedInt(kModulus), Int(exponentContent)});
}

// The raw BIT STRING content goes in unchanged, and its first byte is the unused-bits count the
// parser checks.
ByteString Spki(const ByteString& algorithm, const ByteString& bitStringContent) {
    return Seq({algorithm, Tlv(0x03, bitStringContent)});
}

// The unused-bits count is 0, followed by the RSAPublicKey; UnusedBitsByteNotZero puts 0x01 there
// instead.
ByteString SpkiOf(const ByteString& rsaPublicKey) {
    return Spki(kRsaAlgorithm, Cat({Bytes({0x00}), rsaPublicKey}));
}

// name becomes the test name, ok is the expected verdict, and exponent is checked only when ok is
// true.
struct PublicCase {
    std::string name;
    ByteString text;
    bool ok;
    std::uint32_t exponent;
};

class ParsePublicKeyPemTest : public ::testing::TestWithParam<PublicCase> {};

TEST_P(ParsePublicKeyPemTest, ReadsOrRefuses) {
    const PublicCase& c = GetParam();
    // The outputs start with values no parse yields, so the test sees that success overwrites both
    // and refusal resets them to 0 and empty.
    std::uint32_t exponent = 77;
    ByteString modulus = Bytes({0x99});
    EXPECT_EQ(ParsePublicKeyPem(c.text, exponent, modulus), c.ok);
    if (c.ok) {
        EXPECT_EQ(exponent, c.exponent);
        EXPECT_EQ(modulus, kModulus);
        // The public blob is a 20-byte header followed by the modulus alone: 28 bytes for the
        // 8-byte toy modulus.
        EXPECT_EQ(PublicKeyPemToBlob(c.text).size(), 20 + kModulus.size());
    } else {
        EXPECT_EQ(exponent, 0u);
        EXPECT_TRUE(modulus.empty());
        EXPECT_TRUE(PublicKeyPemToBlob(c.text).empty());
    }
}

// der is taken by value, so the caller's encoding is not changed.
ByteString WithTrailing(ByteString der, const ByteString& tail) {
    Append(der, tail);
    return der;
}

// The accepted rows cover any label, bare base64, another algorithm OID, extra elements after the
// exponent or the BIT STRING, and bytes after the outer element. Exponents may have extra leading
// zero bytes but must be nonzero and fit 32 bits. A missing exponent, a length that runs past the
// end, a non-INTEGER first element and a private key are refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParsePublicKeyPemTest,
    ::testing::Values(
        PublicCase{"Pkcs1", Pem("RSA PUBLIC KEY", Pkcs1Public()), true, 65537},
        PublicCase{"Spki", Pem("PUBLIC KEY", SpkiOf(Pkcs1Public())), true, 65537},
        PublicCase{"Pkcs1UnderSpkiLabel", Pem("PUBLIC KEY", Pkcs1Public()), true, 65537},
        PublicCase{"SpkiUnderPkcs1Label", Pem("RSA PUBLIC KEY", SpkiOf(Pkcs1Public())), true,
                   65537},
        PublicCase{"BareBase64", Base64Encode(SpkiOf(Pkcs1Public())), true, 65537},
        PublicCase{"OtherAlgorithmStillReadAsRsa",
                   Pem("PUBLIC KEY", Spki(Seq({kEcOid}), Cat({Bytes({0x00}), Pkcs1Public()}))),
                   true, 65537},
        PublicCase{"ElementsAfterExponentIgnored",
                   Pem("RSA PUBLIC KEY", Seq({SignedInt(kModulus), Int(kE65537), Int({0x05})})),
                   true, 65537},
        PublicCase{
            "ElementsAfterBitStringIgnored",
            Pem("PUBLIC KEY", Seq({kRsaAlgorithm, Tlv(0x03, Cat({Bytes({0x00}), Pkcs1Public()})),
                                   Tlv(0x05, {})})),
            true, 65537},
        PublicCase{"BytesAfterOuterElementIgnored",
                   Pem("PUBLIC KEY", WithTrailing(SpkiOf(Pkcs1Public()), Bytes({0xFF, 0x01}))),
                   true, 65537},
        PublicCase{"Exponent3", Pem("RSA PUBLIC KEY", Pkcs1Public(Bytes({0x03}))), true, 3},
        PublicCase{"FourByteExponentWithTopBit",
                   Pem("RSA PUBLIC KEY", Pkcs1Public(Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF}))), true,
                   0xFFFFFFFF},
        PublicCase{"ExponentWithExtraLeadingZeros",
                   Pem("RSA PUBLIC KEY", Pkcs1Public(Bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x01}))),
                   true, 65537},
        PublicCase{"ExponentZero", Pem("RSA PUBLIC KEY", Pkcs1Public(Bytes({0x00}))), false, 0},
        PublicCase{"ExponentWiderThan32Bits",
                   Pem("RSA PUBLIC KEY", Pkcs1Public(Bytes({0x01, 0x00, 0x00, 0x00, 0x03}))), false,
                   0},
        PublicCase{"ExponentMissing", Pem("RSA PUBLIC KEY", Seq({SignedInt(kModulus)})), false, 0},
        PublicCase{"SpkiNothingAfterModulus", Pem("PUBLIC KEY", SpkiOf(Seq({SignedInt(kModulus)}))),
                   false, 0},
        PublicCase{"UnusedBitsByteNotZero",
                   Pem("PUBLIC KEY", Spki(kRsaAlgorithm, Cat({Bytes({0x01}), Pkcs1Public()}))),
                   false, 0},
        PublicCase{"OuterContentShorterThan5", Pem("PUBLIC KEY", Seq({Int({0x05})})), false, 0},
        PublicCase{"OuterContentNeitherIntegerNorSequence",
                   Pem("PUBLIC KEY", Seq({Tlv(0x04, kModulus), Int(kE65537)})), false, 0},
        PublicCase{"LengthRunsPastTheEnd",
                   Pem("RSA PUBLIC KEY", Bytes({0x30, 0x0D, 0x02, 0x20, 0x00, 0xC3, 0x5F, 0x11,
                                                0x22, 0x02, 0x03, 0x01, 0x00, 0x01, 0x00})),
                   false, 0},
        PublicCase{"Pkcs1PrivateKey",
                   Pem("RSA PRIVATE KEY",
                       Seq({Int({0x00}), SignedInt(kModulus), Int(kE65537), Int({0x11}),
                            Int({0x13}), Int({0x17}), Int({0x19}), Int({0x1B}), Int({0x1D})})),
                   false, 0},
        PublicCase{"EmptyText", ByteString{}, false, 0},
        PublicCase{"TextWithoutKey", ToBytes("hello, world\n"), false, 0}),
    [](const auto& param) { return param.param.name; });

// --- Private keys ---

struct ToyPrivate {
    // Each member is a whole DER element, so a case replaces or clears one and Der rebuilds the
    // sequence around it.
    ByteString version = Int({0x00});
    ByteString modulus = SignedInt(kModulus);
    ByteString publicExponent = Int(kE65537);
    // The private exponent is eight bytes, as wide as the modulus.
    ByteString privateExponent = SignedInt(Bytes({0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    // Each prime is four bytes, half the modulus width, which is the size of each prime-related
    // blob field.
    ByteString prime1 = SignedInt(Bytes({0xF1, 0x01, 0x02, 0x03}));
    ByteString prime2 = SignedInt(Bytes({0xE1, 0x01, 0x02, 0x03}));
    ByteString exponent1 = SignedInt(Bytes({0x71, 0x01, 0x02, 0x03}));
    ByteString exponent2 = SignedInt(Bytes({0x61, 0x01, 0x02, 0x03}));
    // The blob size expected below is unchanged by this, so a shorter number still takes its whole
    // field.
    ByteString coefficient = SignedInt(Bytes({0x51, 0x01, 0x02}));  // shorter than its field
    // The trailer is empty by default and stands for elements after the coefficient, such as
    // other-prime info.
    ByteString trailer;

    ByteString Der() const {
        return Tlv(0x30, Cat({version, modulus, publicExponent, privateExponent, prime1, prime2,
                              exponent1, exponent2, coefficient, trailer}));
    }
};

// A PrivateKeyInfo is version 0, the algorithm, the RSAPrivateKey inside an OCTET STRING, then any
// trailer (attributes in one case).
ByteString Pkcs8(const ByteString& algorithm, const ByteString& rsaPrivateKey,
                 const ByteString& trailer = {}) {
    return Tlv(0x30, Cat({Int({0x00}), algorithm, Tlv(0x04, rsaPrivateKey), trailer}));
}

// With takes a plain function pointer, which the cases' captureless lambdas convert to.
ToyPrivate With(void (*change)(ToyPrivate&)) {
    ToyPrivate key;
    change(key);
    return key;
}

struct PrivateCase {
    std::string name;
    ByteString text;
    bool ok;
};

class ParsePrivateKeyPemTest : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(ParsePrivateKeyPemTest, ReadsOrRefuses) {
    const PrivateCase& c = GetParam();
    RsaKeyParts parts;
    // The preset fields show that refusal clears them and success replaces them.
    parts.publicExponent = 5;
    parts.prime1 = Bytes({0x42});
    // ASSERT stops the test on a wrong verdict, so the checks below only run under the expected
    // branch.
    ASSERT_EQ(ParsePrivateKeyPem(c.text, parts), c.ok);
    if (c.ok) {
        EXPECT_EQ(parts.publicExponent, 65537u);
        EXPECT_EQ(parts.modulus, kModulus);
        EXPECT_EQ(parts.privateExponent, Bytes({0x8A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
        EXPECT_EQ(parts.prime1, Bytes({0xF1, 0x01, 0x02, 0x03}));
        EXPECT_EQ(parts.prime2, Bytes({0xE1, 0x01, 0x02, 0x03}));
        EXPECT_EQ(parts.exponent1, Bytes({0x71, 0x01, 0x02, 0x03}));
        EXPECT_EQ(parts.exponent2, Bytes({0x61, 0x01, 0x02, 0x03}));
        EXPECT_EQ(parts.coefficient, Bytes({0x51, 0x01, 0x02}));
        // The private blob holds 20 header bytes, the modulus and private exponent at full width
        // (8 + 8) and five half-width fields (5 * 4): 20 + 36 = 56.
        EXPECT_EQ(PrivateKeyPemToBlob(c.text).size(), 20u + 9 * kModulus.size() / 2);
    } else {
        EXPECT_EQ(parts.publicExponent, 0u);
        EXPECT_TRUE(parts.modulus.empty());
        EXPECT_TRUE(parts.prime1.empty());
        EXPECT_TRUE(parts.coefficient.empty());
        EXPECT_TRUE(PrivateKeyPemToBlob(c.text).empty());
    }
}

// Either format is accepted under either label or none, and so are another OID with trailing
// attributes and version 1 with unread other primes. Refused are a missing coefficient, a public
// exponent of 0 or over 32 bits, a zero exponent2 or coefficient, and an empty INTEGER. So are a
// version element not three bytes long, public keys, PKCS #8 without its OCTET STRING, and empty
// text.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParsePrivateKeyPemTest,
    ::testing::Values(
        PrivateCase{"Pkcs1", Pem("RSA PRIVATE KEY", ToyPrivate{}.Der()), true},
        PrivateCase{"Pkcs8", Pem("PRIVATE KEY", Pkcs8(kRsaAlgorithm, ToyPrivate{}.Der())), true},
        PrivateCase{"Pkcs1UnderPkcs8Label", Pem("PRIVATE KEY", ToyPrivate{}.Der()), true},
        PrivateCase{"Pkcs8UnderPkcs1Label",
                    Pem("RSA PRIVATE KEY", Pkcs8(kRsaAlgorithm, ToyPrivate{}.Der())), true},
        PrivateCase{"BareBase64", Base64Encode(ToyPrivate{}.Der()), true},
        PrivateCase{
            "Pkcs8OtherAlgorithmAndAttributes",
            Pem("PRIVATE KEY", Pkcs8(Seq({kEcOid}), ToyPrivate{}.Der(), Tlv(0x04, Bytes({0x01})))),
            true},
        PrivateCase{"MultiPrimeVersion1OtherPrimesIgnored",
                    Pem("RSA PRIVATE KEY",
                        With([](ToyPrivate& k) {
                            // Version 1 with a trailing sequence of one triple of INTEGERs; the
                            // parsed numbers must still match the base key.
                            k.version = Int({0x01});
                            k.trailer = Seq({Seq({Int({0x07}), Int({0x09}), Int({0x0B})})});
                        }).Der()),
                    true},
        PrivateCase{"EndsAfterExponent2", Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                                                     // Clearing the member removes its element, so the
                                                                     // sequence ends after exponent2.
                                                                     k.coefficient.clear();
                                                                 }).Der()),
                    false},
        PrivateCase{"PublicExponentZero", Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                                                     k.publicExponent = Int({0x00});
                                                                 }).Der()),
                    false},
        PrivateCase{"PublicExponentWiderThan32Bits",
                    Pem("RSA PRIVATE KEY",
                        With([](ToyPrivate& k) {
                            // Five content bytes with a nonzero first byte make a value of 33
                            // bits.
                            k.publicExponent = Int(Bytes({0x01, 0x00, 0x00, 0x00, 0x01}));
                        }).Der()),
                    false},
        PrivateCase{"Exponent2Zero", Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                                                // A zero number here is refused even though the
                                                                // structure is whole.
                                                                k.exponent2 = Int({0x00});
                                                            }).Der()),
                    false},
        PrivateCase{"CoefficientZero", Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                                                  k.coefficient = Int({0x00});
                                                              }).Der()),
                    false},
        PrivateCase{"EmptyPrimeElement",
                    Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) { k.prime1 = Int({}); }).Der()),
                    false},
        PrivateCase{"VersionNotInThreeBytes",
                    Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                               // Content 00 00 makes a four-byte element (tag,
                                               // length, two zeros) instead of the three bytes of
                                               // 02 01 00.
                                               k.version = Int({0x00, 0x00});
                                           }).Der()),
                    false},
        PrivateCase{"Pkcs1PublicKey", Pem("RSA PUBLIC KEY", Pkcs1Public()), false},
        PrivateCase{"SpkiPublicKey", Pem("PUBLIC KEY", SpkiOf(Pkcs1Public())), false},
        PrivateCase{"Pkcs8WithoutOctetString",
                    Pem("PRIVATE KEY", Tlv(0x30, Cat({Int({0x00}), kRsaAlgorithm}))), false},
        PrivateCase{"EmptyText", ByteString{}, false}),
    [](const auto& param) { return param.param.name; });

// ParsePrivateKeyPem accepts these keys, and only PrivateKeyPemToBlob refuses them over field
// width.
TEST(PrivateKeyPemToBlob, RefusesWhatDoesNotFitTheBlob) {
    // Parsed, but a prime longer than half the modulus (rounded up) would spill into the next
    // field.
    const ByteString longPrime =
        Pem("RSA PRIVATE KEY", With([](ToyPrivate& k) {
                                   // Five bytes of prime against a half width of 8 / 2 = 4.
                                   k.prime1 = SignedInt(Bytes({0xF1, 0x01, 0x02, 0x03, 0x04}));
                               }).Der());
    const ByteString oddModulusLongPrime =
        Pem("RSA PRIVATE KEY",
            With([](ToyPrivate& k) {
                // Seven modulus bytes give a half width of 4 after rounding up, still one short of
                // the five-byte prime.
                k.modulus = SignedInt(Bytes({0xC3, 0x5F, 0x11, 0x22, 0x33, 0x44, 0x55}));
                // The top byte is below 0x80, so the private exponent takes seven bytes and fits
                // its seven-byte field.
                k.privateExponent = SignedInt(Bytes({0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
                k.prime1 = SignedInt(Bytes({0xF1, 0x01, 0x02, 0x03, 0x04}));
            }).Der());
    for (const ByteString& text : {longPrime, oddModulusLongPrime}) {
        RsaKeyParts parts;
        EXPECT_TRUE(ParsePrivateKeyPem(text, parts));
        EXPECT_TRUE(PrivateKeyPemToBlob(text).empty());
    }
}

TEST(PrivateKeyPemToBlob, OddModulusWidthGetsHalfWidthFieldsRoundedUp) {
    // Seven bytes of modulus: four-byte prime-related fields, 20 + 14 + 20 bytes in all.
    const ByteString text =
        Pem("RSA PRIVATE KEY",
            With([](ToyPrivate& k) {
                k.modulus = SignedInt(Bytes({0xC3, 0x5F, 0x11, 0x22, 0x33, 0x44, 0x55}));
                k.privateExponent = SignedInt(Bytes({0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
                // Four bytes, equal to the rounded-up half width, so this key fits.
                k.prime1 = SignedInt(Bytes({0x71, 0x02, 0x03, 0x04}));
            }).Der());
    const ByteString blob = PrivateKeyPemToBlob(text);
    ASSERT_EQ(blob.size(), 54u);
    EXPECT_EQ(blob[12], 56);  // 8 x 7 bits
    // Offset 27 lies past the 20-byte header and the seven modulus bytes, so prime1 follows the
    // modulus, least significant byte first.
    EXPECT_EQ(ByteString(blob.begin() + 27, blob.begin() + 31), Bytes({0x04, 0x03, 0x02, 0x71}));
}

// The public blob keeps the modulus at its own width, 20 + 3 = 23 bytes. Offset 12 holds 0x18 = 24
// = 8 x 3 bits, and the modulus ends the blob in reverse byte order.
TEST(PublicKeyPemToBlob, OddModulusWidthIsKept) {
    const ByteString modulus = Bytes({0xC3, 0x5F, 0x11});
    const ByteString text = Pem("RSA PUBLIC KEY", Seq({SignedInt(modulus), Int(Bytes({0x03}))}));
    EXPECT_EQ(PublicKeyPemToBlob(text),
              Bytes({0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x52, 0x53, 0x41, 0x31,
                     0x18, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x11, 0x5F, 0xC3}));
}

}  // namespace
}  // namespace qarvex
