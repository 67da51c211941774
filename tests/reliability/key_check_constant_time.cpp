// Run under valgrind's memcheck: the private numbers of a key (d, p, q and the CRT numbers; n
// and e are public) are marked undefined before the core checks them, so memcheck reports any
// branch, conditional move or memory address that depends on them. A key that passes and one
// that does not take the same road. With --control a comparison that stops at the first
// differing byte runs on the same numbers, which memcheck must catch.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "common/test_bytes.h"
#include "keys/key_consistency.h"

namespace {

using qarvex::ByteString;
using qarvex::Hex;

// A 512-bit key made by `openssl genpkey`.
qarvex::RsaKeyParts Key() {
    qarvex::RsaKeyParts parts;
    parts.publicExponent = 65537;
    parts.modulus = Hex(
        "c16b19b578d63ab4cd13b44b1979ffba1a638539b9622fe5d3b0a3f843227bbe826cd1fe5b9283853e50747152"
        "d468c727cfdaee35165c6b3c072f26f0795fbd");
    parts.privateExponent = Hex(
        "bf9467e89a02083021994cd1be305b1e6918fe5308ceba86b8c1940849e7140d0af7ff86bf846c5e452b309f10"
        "727bc77e37e65ab9ecf00fdfeec4af980b32c1");
    parts.prime1 = Hex("f302137c8e7b09362e6ba5f0a49c529340076606ce7a196572dc96344fcc8145");
    parts.prime2 = Hex("cbc250c875ba09640342a6b9c7e2e70140b72442d67e7093a7df0eca96a9c019");
    parts.exponent1 = Hex("56009418eeec08548e953683361ec4f2ac24722d5281cfdf218983f73b8eaae9");
    parts.exponent2 = Hex("b0b5cc239dde02e8e6def60366f444cd5457c0adeaa1eb7652ff632f956c9079");
    parts.coefficient = Hex("398cac9a26e74f30ec14909c5b31048e78e5ed72ae56a2cafbe2f37c5af8f49e");
    return parts;
}

void MarkPrivate(qarvex::RsaKeyParts& parts, bool secret) {
    for (ByteString* number : {&parts.privateExponent, &parts.prime1, &parts.prime2,
                               &parts.exponent1, &parts.exponent2, &parts.coefficient}) {
        if (secret) {
            VALGRIND_MAKE_MEM_UNDEFINED(number->data(), number->size());
        } else {
            VALGRIND_MAKE_MEM_DEFINED(number->data(), number->size());
        }
    }
}

// What the check must not do: stop at the first byte where p and q differ.
__attribute__((noinline)) bool EarlyExitLess(const ByteString& a, const ByteString& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    qarvex::RsaKeyParts good = Key();
    qarvex::RsaKeyParts bad = Key();
    bad.coefficient.back() ^= 0x02;

    bool verdicts[2] = {};
    MarkPrivate(good, true);
    MarkPrivate(bad, true);
    if (control) {
        verdicts[0] = EarlyExitLess(good.prime1, good.prime2);
        verdicts[1] = !EarlyExitLess(bad.prime2, bad.prime1);
    } else {
        verdicts[0] = qarvex::PrivateNumbersConsistent(good);
        verdicts[1] = qarvex::PrivateNumbersConsistent(bad);
    }
    // The verdict is the one thing the caller may act on.
    VALGRIND_MAKE_MEM_DEFINED(verdicts, sizeof verdicts);
    MarkPrivate(good, false);
    MarkPrivate(bad, false);

    const unsigned long errors = VALGRIND_COUNT_ERRORS;
    if (!control && (!verdicts[0] || verdicts[1])) {
        std::printf("the check gives wrong verdicts\n");
        return 2;
    }
    if (RUNNING_ON_VALGRIND == 0) {
        std::printf(
            "verdicts checked; run under valgrind to check the absence of secret-dependent "
            "branches and addresses\n");
        return 0;
    }
    std::printf("%s: %lu uses of private numbers in branches or addresses\n",
                control ? "early-exit comparison" : "PrivateNumbersConsistent", errors);
    return errors == 0 ? 0 : 1;
}
