#include "keyimport/key_import.h"

#include "codec/pem.h"
#include "common/call_residue.h"
#include "keyimport/der_reader.h"
#include "keys/key_blob.h"
#include "keys/key_consistency.h"
#include "platform/platform.h"

namespace qarvex {
namespace {

constexpr std::uint8_t kIntegerTag = 0x02;
constexpr std::uint8_t kSequenceTag = 0x30;

// The exponent of an INTEGER's content, or 0 (never a valid exponent) when it does not fit in
// 32 bits: its low bits alone would make a different key.
std::uint32_t ReadExponent(ByteView content) {
    return DerIntegerFitsUint32(content) ? DerIntegerToUint32(content) : 0;
}

// The modulus and exponent at the start of an RSAPublicKey's content. Nothing need follow
// the modulus here; SubjectPublicKeyInfo checks that itself.
bool ReadPublicNumbers(DerReader& key, std::uint32_t& publicExponent, ByteString& modulus) {
    modulus = ToBytes(StripLeadingZeroView(key.Next()));
    publicExponent = ReadExponent(key.Next());
    return publicExponent != 0 && !modulus.empty();
}

bool ParsePkcs1PublicBody(ByteView body, std::uint32_t& publicExponent, ByteString& modulus) {
    DerReader key(body);
    return ReadPublicNumbers(key, publicExponent, modulus);
}

bool ParseSubjectPublicKeyInfoBody(ByteView body, std::uint32_t& publicExponent,
                                   ByteString& modulus) {
    DerReader outer(body);
    outer.Next();  // AlgorithmIdentifier, not examined
    // The BIT STRING's unused-bits byte goes only when it is 0x00; any other value is read as
    // the tag of what follows and makes the walk fail.
    const ByteView inner = StripLeadingZeroView(outer.Next());
    if (inner.empty()) {
        return false;
    }
    DerReader innerReader(inner);
    const ByteView key = StripLeadingZeroView(innerReader.Next());
    if (key.empty()) {
        return false;
    }
    DerReader numbers(key);
    modulus = ToBytes(StripLeadingZeroView(numbers.Next()));
    if (numbers.AtEnd()) {
        return false;
    }
    publicExponent = ReadExponent(numbers.Next());
    return publicExponent != 0 && !modulus.empty();
}

// The eight numbers of an RSAPrivateKey's content, after its version.
bool ParsePkcs1PrivateBody(ByteView body, RsaKeyParts& parts) {
    DerReader numbers(body);
    numbers.Next();  // version, not examined
    if (numbers.AtEnd()) {
        return false;
    }
    ByteString* const fields[] = {&parts.modulus,    &parts.privateExponent, &parts.prime1,
                                  &parts.prime2,     &parts.exponent1,       &parts.exponent2,
                                  &parts.coefficient};
    // Element order: modulus, publicExponent, then the six others in record order.
    for (int index = 0; index < 8; ++index) {
        const bool last = index == 7;
        const ByteView content = numbers.Next();
        if (index == 1) {
            parts.publicExponent = ReadExponent(content);
        } else {
            ByteString& field = *fields[index == 0 ? 0 : index - 1];
            field = ToBytes(StripLeadingZeroView(content));
            if (!last && content.empty()) {
                return false;
            }
        }
        if (!last && numbers.AtEnd()) {
            return false;
        }
    }
    if (parts.publicExponent == 0) {
        return false;
    }
    for (const ByteString* field : fields) {
        if (field->empty()) {
            return false;
        }
    }
    return true;
}

// The RSAPrivateKey content inside a PrivateKeyInfo's content.
ByteView UnwrapPkcs8Body(ByteView body) {
    DerReader info(body);
    info.Next();  // version, not examined
    info.Next();  // AlgorithmIdentifier, not examined
    DerReader octets(info.Next());
    return octets.Next();
}

// Acquires a provider context of its own, imports the blob into it and wraps both in a handle.
KeyHandle ImportKeyBlob(ByteView blob) {
    if (blob.empty()) {
        return 0;
    }
    platform::ProviderHandle provider = 0;
    if (!platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES, 0) &&
        !platform::AcquireContext(provider, "", "", platform::PROV_RSA_AES,
                                  platform::CRYPT_NEWKEYSET)) {
        return 0;
    }
    platform::KeyRef key = 0;
    if (!platform::ImportKey(provider, blob, platform::CRYPT_EXPORTABLE, key)) {
        platform::ReleaseContext(provider, 0);
        return 0;
    }
    return CreateKeyHandle(provider, key);
}

}  // namespace

bool ParsePublicKeyPem(ByteView text, std::uint32_t& publicExponent, ByteString& modulus) {
    publicExponent = 0;
    modulus.clear();
    const ByteString der = ReadPemArmor(text);
    DerReader outer(der);
    const ByteView body = outer.Next();  // bytes after the outer element are ignored
    bool ok = false;
    if (body.size() >= 5) {
        if (body[0] == kIntegerTag) {
            ok = ParsePkcs1PublicBody(body, publicExponent, modulus);
        } else if (body[0] == kSequenceTag) {
            ok = ParseSubjectPublicKeyInfoBody(body, publicExponent, modulus);
        }
    }
    if (!ok) {
        publicExponent = 0;
        modulus.clear();
    }
    return ok;
}

ByteString PublicKeyPemToBlob(ByteView text) {
    std::uint32_t publicExponent = 0;
    ByteString modulus;
    if (!ParsePublicKeyPem(text, publicExponent, modulus)) {
        return {};
    }
    return BuildPublicKeyBlob(publicExponent, modulus);
}

KeyHandle ImportPublicKey(ByteView text) {
    return ImportKeyBlob(PublicKeyPemToBlob(text));
}

bool ParsePrivateKeyPem(ByteView text, RsaKeyParts& parts) {
    parts.Clear();
    const ByteString der = ReadPemArmor(text);
    DerReader outer(der);
    ByteView body = outer.Next();  // bytes after the outer element are ignored
    bool ok = false;
    if (body.size() >= 5) {
        // Byte 3 follows a version INTEGER written as 02 01 00: the modulus INTEGER of a
        // PKCS #1 key or the AlgorithmIdentifier SEQUENCE of a PKCS #8 key.
        if (body[3] == kIntegerTag) {
            ok = ParsePkcs1PrivateBody(body, parts);
        } else if (body[3] == kSequenceTag) {
            ok = ParsePkcs1PrivateBody(UnwrapPkcs8Body(body), parts);
        }
    }
    if (!ok) {
        parts.Clear();
    }
    return ok;
}

ByteString PrivateKeyPemToBlob(ByteView text) {
    RsaKeyParts parts;
    if (!ParsePrivateKeyPem(text, parts)) {
        return {};
    }
    return BuildPrivateKeyBlob(parts);
}

KeyHandle ImportPrivateKey(ByteView text) {
    // The numbers pass through the C library's block moves and the platform's frames, which
    // keep what no byte string wipes; declared first, so that it acts after the blob is wiped.
    const CallResidueWiper wiper;
    RsaKeyParts parts;
    // Numbers that do not form one key never reach the platform: no platform checks them all
    // (advapi32 checks none), and a key whose CRT numbers do not belong to its primes makes
    // signatures that give the primes away.
    if (!ParsePrivateKeyPem(text, parts) || !PrivateNumbersConsistent(parts)) {
        return 0;
    }
    return ImportKeyBlob(BuildPrivateKeyBlob(parts));
}

}  // namespace qarvex
