// The valid keys whose numbers the consistency target changes, made by `openssl genpkey` (the
// one of 528 bits then with its primes named the other way round, p below q, and its
// coefficient recomputed by Python). OpenSSL tests the primes of every input for primality, so
// the keys are small; two have an odd modulus width.
#pragma once

namespace qarvex::fuzz {

// 512 bits, e = 65537
inline constexpr char k512[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBOwIBAAJBAM8QR+a1Xg4fP0kcX7MaDBXwi2lIO6Sq7y5CaiSTJsnf+LN7Y8Ow\n"
    "p7szy6ViR6KhzAQpDZEqVBq8TpQeHWHpMbkCAwEAAQJAeNWyb/MlWS5o+xxgyJ8J\n"
    "sH/4i08I51aNT7yYPpHVD/bkUoTTgzfe2RafBEjatbBZULVXvHbv/CcueJLHm/Ab\n"
    "NQIhAOzyIbU277iqt3KWNnbiiCu1+xxpnVqg1w8fQNYFywvDAiEA37b7FiJhuPCF\n"
    "Ls8xmwKFaiIM30pTmZTxjarLMPHPgNMCIGwWaFoKHYDYH6cd7up8nDGUamCjrSxS\n"
    "gshbMXBwZBeRAiEAupJf1JXX6eStLdyeAiiYG2tKUO4rymntCbjmvGruIwECIQCv\n"
    "/YX6wA+5Fpytkk9X6UYKivS/6f1T7rZ6xj0psD6q6w==\n"
    "-----END RSA PRIVATE KEY-----\n";

// 520 bits (65 bytes), e = 3
inline constexpr char k520E3[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBPAIBAAJCALjHsPcMFnOVEzU8AScVJqfSfCdZiWwBumfTojBnQqW999ILnjg7\n"
    "OJAIcF/knDlNle83wTkIJ9xeRLCA40J9bg3VAgEDAkF7L8tPXWRNDgzOKADEuMRv\n"
    "4agaO7Dyq9GajRbK74HD0+hr/Avl3fpWIOE8/ANxGO1yBUouLdl4oxN1QVjeG2Ij\n"
    "awIhDbXtWWuZ5DdasSmCGm2hcWXqujCl9bUaJryosjGA/jn9AiENeiQy89Rc13xt\n"
    "Wuh8ogbAXkUXwx1r8k+Aw/Yrw9NcnrkCIQkj85DyZpgk5yDGVrxJFkuZRybLGU54\n"
    "vBnTGyF2Vf7RUwIhCPwYIffi6I+oSOdFqGwEgD7YuoITnUw1AIKkHS03kxR7AiEF\n"
    "3eXHZkBcqMDydQBZoKaPgBDon4vZfHJShPWEOrnShnw=\n"
    "-----END RSA PRIVATE KEY-----\n";

// 600 bits (75 bytes), e = 17
inline constexpr char k600E17[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBagIBAAJMANjtH1nYxe8DWbsqM8ESBXMXbYFrLPiwkk/25PgcDbfJdWt8+hUq\n"
    "vRZczh0TXKdWO97o+NE+J3tcUmbKin1wsqpAmQeRyUcDr4ttcQIBEQJMAIxdMmdQ\n"
    "B5qn0KZIe9dH5WiWsESuwr8I1ySu0GROYzqviDZ+CzrMW3jbkI5pRLQjsAGzKlIy\n"
    "1+ATFzn+qHwA3HDg63UZMtwog225QQImDunxnxO9oc2tcLWYEOIK424Rv5TeacVt\n"
    "xkJp2mCizMk6TY8yfIUCJg6LmIGsbBSwbyK8FavspGk9PdxT0aipZ0wETCHjxxJr\n"
    "oTGyUkb9AiYH5UOukfr7TsU7q26fhrp4Z3LO1lehaIVo9fvN9uzGxOKhiAurVQIm\n"
    "CkRrptQQDpqozTl4tZf7lZSkIw39Z/8bvTA1vZG5sqZTqpv918ECJg02YA/4RJBt\n"
    "zTmYne5lpj5OPFtfm30B/sMjnojAwSKqLFEKiKd4\n"
    "-----END RSA PRIVATE KEY-----\n";

// 528 bits, e = 65537, p < q
inline constexpr char k528PBelowQ[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIBRgIBAAJDAPIgALABw081sFWjWaNXzzrW+WGeu+OgYP6HBxAc2dxfyt6V1hW6\n"
    "4A5uiPHaA45fmtLkDs1p2Q2EdhkbOKkGaO31MQIDAQABAkMAuCerHjNZD4fwRFJn\n"
    "vRruXPxg1OTcVzcGTtD4iELJWRnpQijjcDb/pbF+zHLjTK9ETmfGH5MXIplxhlQ9\n"
    "z8VkZ2eBAiIA8vYyepBvYxndwCmA77Hn7sHZK5j6EP7V5IKT9okiEMgpAiIA/x5P\n"
    "m/mZZIsDcCHjzU8PpU020RHIvVkzSUOVTMtCGAXJAiIAg1B3VfEMktZfGMYVzvcr\n"
    "sMqKstqahWcGedvtVrkldUaJAiIApiBizrq2PFaZoocvBB6bnZSuQW5HPaW8U9UC\n"
    "f8NMAsChAiIAoc5KaDOC1H24JaKSntW99pl7mDX+Sy7EYM+E+rPa5mrq\n"
    "-----END RSA PRIVATE KEY-----\n";

inline constexpr const char* kConsistencyKeys[] = {k512, k520E3, k600E17, k528PBelowQ};

}  // namespace qarvex::fuzz
