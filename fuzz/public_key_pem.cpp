// ParsePublicKeyPem on any key text. A key that parses gives the blob of its numbers, and the
// PEM that key export writes for those numbers parses back to them.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "keygen/key_export.h"
#include "keyimport/key_import.h"
#include "keys/key_blob.h"

using namespace qarvex;
using qarvex::fuzz::Equal;
using qarvex::fuzz::Significant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input = fuzz::Input(data, size);
    std::uint32_t exponent = 0xDEADBEEF;
    ByteString modulus = {0xEE};
    const bool ok = ParsePublicKeyPem(input, exponent, modulus);
    const ByteString blob = PublicKeyPemToBlob(input);
    if (!ok) {
        FUZZ_CHECK(exponent == 0 && modulus.empty());
        FUZZ_CHECK(blob.empty());
        return 0;
    }
    FUZZ_CHECK(exponent != 0 && !modulus.empty());

    FUZZ_CHECK(Equal(blob, BuildPublicKeyBlob(exponent, modulus)));
    std::uint32_t blobExponent = 0;
    ByteString blobModulus;
    FUZZ_CHECK(ParsePublicKeyBlob(blob, blobExponent, blobModulus));
    FUZZ_CHECK(blobExponent == exponent && Equal(blobModulus, modulus));

    const ByteString pem = BuildPublicKeyPem(exponent, modulus);
    std::uint32_t backExponent = 0;
    ByteString backModulus;
    const bool backOk = ParsePublicKeyPem(pem, backExponent, backModulus);
    // A modulus of value 0 is written as the INTEGER 0, which no parser takes as a modulus.
    FUZZ_CHECK(backOk == !Significant(modulus).empty());
    if (backOk) {
        FUZZ_CHECK(backExponent == exponent && Equal(backModulus, Significant(modulus)));
    }
    return 0;
}
