// The numbers of an RSA key as texts other than DER carry them (Base64 in XML, base64url in
// JSON, SSH's mpint), and the arithmetic that checks a private key's numbers belong together
// before they are written as a key file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_string.h"
#include "keys/rsa_key_parts.h"

namespace qarvex::cli {

// Strict Base64 (RFC 4648 section 4, padded; blanks and line breaks ignored) or, with url,
// base64url (section 5, unpadded) of a big-endian number. False for any character outside the
// alphabet, a wrong length or padding, or no bytes at all.
bool DecodeBase64Number(ByteView text, bool url, ByteString& number);

// Significant bits of a big-endian number.
std::size_t BitLength(ByteView number);

// The public exponent from its big-endian bytes; false, with the reason in problem, for 0 or
// for more than the 32 bits that the library takes.
bool ExponentFromBytes(ByteView bytes, std::uint32_t& exponent, std::string& problem);

// Fills in d mod (p - 1) and d mod (q - 1) when absent, then checks that the numbers form one
// RSA key: n = p * q, both CRT exponents, e * dp = 1 mod (p - 1), e * dq = 1 mod (q - 1), and
// q * qi = 1 mod p. Leading zero bytes are removed from every number. Empty when the key holds
// together, else what does not.
std::string CompleteAndCheckPrivate(RsaKeyParts& parts);

}  // namespace qarvex::cli
