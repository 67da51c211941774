// DER elements of any tag, read to recognise what a file holds. The library's own reader takes
// only the tags and lengths of RSA keys; certificates, other algorithms' keys and bundles need
// context tags, SETs, times and longer lengths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_string.h"

namespace qarvex::cli {

struct DerElement {
    std::uint8_t tag = 0;
    ByteView content;
};

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kContext0 = 0xA0;

// Reads the element at the start of rest (short or long length forms, up to four length bytes)
// and moves rest past it; false when it does not read.
bool ReadAnyElement(ByteView& rest, DerElement& element);

// The elements inside a constructed element's content; empty when any of them does not read.
std::vector<DerElement> ChildElements(ByteView content);

// An OBJECT IDENTIFIER's content as "1.2.840.113549.1.1.1".
std::string DottedOid(ByteView oid);

// The algorithm an AlgorithmIdentifier names, as people call it: "RSA", "EC (P-256)",
// "Ed25519", or "algorithm 1.2.3" for one this program does not know.
std::string AlgorithmName(const DerElement& identifier);

}  // namespace qarvex::cli
