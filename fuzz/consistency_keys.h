// The valid keys whose numbers the consistency target changes, made by `openssl genpkey`
// (the one of 768 bits then with its primes named the other way round, p below q, and its
// coefficient recomputed by Python). Small keys keep OpenSSL's primality tests, part of its
// checks, quick; two have an odd modulus width.
#pragma once

#include "fixed_key.h"

namespace qarvex::fuzz {

// 520 bits (65 bytes), e = 3
inline constexpr char k520E3[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBPAIBAAJCAKTiZs+jVoFlekcyMKU4MQO2HohUfL0PUpMpJpMOOnca2vjru8nl\n"
    "dCedTM0VCxFK4fp5rESpHXJl7DzLqOVxJo6JAgEDAkFt7ESKbORWQ6baIXXDestX\n"
    "zr8Fjah+CjcMxhm3XtGkvIDak/ak9yMMWMLzl6fmS+uhut8WDHlVvFNLQZy2pSNM\n"
    "qwIhDTT5e5fVHLJJuyRgtDnw+qc+GUbZFgEv7KhvsNAqlVThAiEMfBROOp2i4s5t\n"
    "O1Da/egF4KNEXL1RcJuCo3mNA07cRqkCIQjN+6e6jhMhhnzC6yLRS1HE1BDZ5g6r\n"
    "dUhwSnXgHGON6wIhCFK4NCcTweyJnieLPKlFWUBs2D3Ti6BnrGz7s1eJ6C8bAiEG\n"
    "J2Qp5o7nDKoXY+HMvGPwQudXTdgI/LeVtOOnVXM41nw=\n"
    "-----END RSA PRIVATE KEY-----\n";

// 1032 bits (129 bytes), e = 17
inline constexpr char k1032E17[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXgIBAAKBggDCjK8AhqDwyqCjxq6lKc5UWoqdqecx2lAJR/xv9TfAAEBUMbQB\n"
    "Uaf38Ep1PvXN89mI9UIL6h9g7hpOfz5VxqECSIwIYu7D6qV+IRFBdpZwzJrRlpB9\n"
    "IlJwHH4uuy3UdSF4nMT75IpZe5APpKW6lpnM/OZF7GHT+DAjseKTkoVKg/cCAREC\n"
    "gYFbjX+HxuJTMi16P2E+qkL6hPXv13vbOY8TbSt/+u0PDy1UzBh5F14aUvXc0lWO\n"
    "GGZekYh+E9KH95PotFmRxuJbYDEIwykO5Hp+me7XYc0qiiaE4ar4oTX7aWd9ysOK\n"
    "X6r8+VwX8lQX9Ztl4dbJGsQbUKtSW6UwUC9qmriSa62smrECQQ/rAQIT40ScdpJW\n"
    "G0TunjdptKRo0qtsVDu8Xqia0mzuVMGi2QGujXJ4OjQOXppunP0ic12GaB9Pk/+D\n"
    "fXLjeq2dAkEMONTCI6EAhLqHn5yB09gvn0KSnFogU2WgxeTDs3v858pJPm//6Rkf\n"
    "LZzwrvCjSnX0V8OMHGUue80plt760MENowJBDguXek3Ih9VZkC3b02kiMOTMkREy\n"
    "WwU7Q8RThbXIunfwbp6/efResEv3Ht+ApmGZlA9Wu+8QlBkKHbBBg31sPtUCQQLg\n"
    "Mg+P6aXE4JhhynjmjThhtU+sUXEEkGIQcg/t/w5UqBE73h4Yup3snWXOzzV67pPY\n"
    "aj8VvXRZXXMyjtGah8b5AkEEiCqwQgwm9zbRVSKdNoFSucADtKAkLWdhN4kRFzrZ\n"
    "CqoIbqaHMF/zIwYjwB3HDAE+eQTPCZ4QlWp9XVRhQRoagA==\n"
    "-----END RSA PRIVATE KEY-----\n";

// 768 bits, e = 65537, p < q
inline constexpr char k768PBelowQ[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBzAIBAAJhALD6V86glRFjW+R/LmLfV8evm8dXEBcyW5QZN0qAX+ghrbg8F92r\n"
    "tyCjFQ1bl7Mj/1wX2roz6cX60INLYr8x0djhzvsoDnswCCzC98e1VHK1fEhND7uf\n"
    "RBn1obV+cVdTXwIDAQABAmBI+fHbMjxFv0LVJdxqyM3ZeYAy4qOv7QP2Pa+e+PCT\n"
    "N8/6eE0fCv+oZZb4uxwCsoSZeZ2sxFSfbTzfWtA1DcAmDFrsPdj9Y7NA64Ai2iaC\n"
    "TxfYC0BGp9nzvQCsPQ19uAECMQDAmaq9T8BcWNkA3AUliI6LJ3LaqMOS2Jld6A9D\n"
    "FZfnhNXX9LrHLA9NNDfqCeT1+EECMQDrPC/taYeAWbQX9faI2zs8BwtpKtGykN8T\n"
    "reHdWI/dSZAXMXONwsYyPah07lFRY58CMQCkF0gcmoHtK9VWoh3QaJPpguab3QUj\n"
    "a17fXwMByLfvDIGUyHEJmERBJqgswdlMpwECMQC/c8XiKUByMxADbFlRe3STX3xn\n"
    "BMWU2pnkr2Gjv/+e789JQSM2Hm8m1s3zFT+zySsCMQCZ+qtc+rDimgUchbkws8Tw\n"
    "i5/Sb/cOoKWp2JpjJCFFifolHmoVobpbMe9A5F9CXvY=\n"
    "-----END RSA PRIVATE KEY-----\n";

// The fixed 1024-bit key of the other targets (e = 65537) closes the list.
inline constexpr const char* kConsistencyKeys[] = {k520E3, k1032E17, k768PBelowQ, kFixedPrivateKey};

}  // namespace qarvex::fuzz
