// ParsePrivateKeyPem on any key text. A key that parses gives the blob of its numbers, and the
// PEM that key export writes for those numbers parses back to them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "keygen/key_export.h"
#include "keyimport/key_import.h"
#include "keys/key_blob.h"

using namespace qarvex;
using qarvex::fuzz::Equal;
using qarvex::fuzz::Significant;

namespace {

std::array<const ByteString*, 7> Numbers(const RsaKeyParts& parts) {
    return {&parts.modulus,   &parts.privateExponent, &parts.prime1,     &parts.prime2,
            &parts.exponent1, &parts.exponent2,       &parts.coefficient};
}

bool SameValues(const RsaKeyParts& a, const RsaKeyParts& b) {
    const auto x = Numbers(a);
    const auto y = Numbers(b);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!Equal(Significant(*x[i]), Significant(*y[i]))) {
            return false;
        }
    }
    return a.publicExponent == b.publicExponent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input = fuzz::Input(data, size);
    RsaKeyParts parts;
    parts.publicExponent = 0xDEADBEEF;
    parts.prime1 = {0xEE};
    const bool ok = ParsePrivateKeyPem(input, parts);
    const ByteString blob = PrivateKeyPemToBlob(input);
    if (!ok) {
        FUZZ_CHECK(parts.publicExponent == 0);
        for (const ByteString* number : Numbers(parts)) {
            FUZZ_CHECK(number->empty());
        }
        FUZZ_CHECK(blob.empty());
        return 0;
    }
    FUZZ_CHECK(parts.publicExponent != 0);
    bool allNonZero = true;
    for (const ByteString* number : Numbers(parts)) {
        FUZZ_CHECK(!number->empty());
        allNonZero = allNonZero && !Significant(*number).empty();
    }

    FUZZ_CHECK(Equal(blob, BuildPrivateKeyBlob(parts)));
    if (!blob.empty()) {
        RsaKeyParts fromBlob;
        FUZZ_CHECK(ParsePrivateKeyBlob(blob, fromBlob));
        FUZZ_CHECK(SameValues(fromBlob, parts));
        FUZZ_CHECK(fromBlob.modulus.size() == parts.modulus.size());
    }

    const ByteString pem = BuildPrivateKeyPem(parts);
    RsaKeyParts back;
    const bool backOk = ParsePrivateKeyPem(pem, back);
    // A number of value 0 is written as the INTEGER 0, which the parser refuses.
    FUZZ_CHECK(backOk == allNonZero);
    if (backOk) {
        FUZZ_CHECK(SameValues(back, parts));
    }
    return 0;
}
