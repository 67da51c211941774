// Whether the numbers of a private key form one RSA key, checked before any platform sees them.
#pragma once

#include "keys/rsa_key_parts.h"

namespace qarvex {

// True when, with e the public exponent:
//   1 < e; p and q odd and above 1; p * q = n;
//   0 < d < n, dP < p - 1, dQ < q - 1, qInv < p;
//   e * dP = 1 (mod p - 1), e * dQ = 1 (mod q - 1);
//   e * d = 1 (mod p - 1) and (mod q - 1);
//   q * qInv = 1 (mod p).
// Primes whose CRT numbers do not belong to them would make the platform sign wrongly, and one
// wrong CRT signature gives the factors away; a d that is not e's inverse would decrypt
// differently from the CRT numbers. Any d that is e's inverse modulo both p - 1 and q - 1 is
// taken, such as d + lcm(p - 1, q - 1) below n. p and q are not tested for primality, and no
// private operation is made: the numbers are only multiplied, compared and divided, in time
// that depends on their byte lengths alone. The numbers may have any lengths; the fields of a
// platform's key blob are checked where the blob is laid out.
bool PrivateNumbersConsistent(const RsaKeyParts& parts);

}  // namespace qarvex
