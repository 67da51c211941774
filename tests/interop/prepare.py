#!/usr/bin/python3
"""Makes the peer material the interop tests read, once per test run.

Keys come from two independent encoders: the openssl command line and Python's cryptography
package. Each key is written in the four PEM forms the library reads. The Wycheproof vectors
are turned into a flat text form the C++ test reads without a JSON parser.

usage: prepare.py OUTDIR VECTORDIR KEYDIR
"""
import base64
import json
import math
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# The peers are other parties' software: they make their keys (1024 bits among them) with the
# system's own OpenSSL configuration, never the FIPS one a run may give the library.
os.environ.pop("OPENSSL_CONF", None)

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

OPENSSL_SIZES = (1024, 2048, 3072, 4096)
OPENSSL_EXPONENTS = (3, 65537)
PYTHON_KEYS = ((2048, 65537), (3072, 3))


def openssl(*args, stdin=None):
    return subprocess.run(("openssl",) + args, input=stdin, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def openssl_key(out, bits, exponent, name=None):
    name = name or f"openssl_{bits}_e{exponent}"
    base = os.path.join(out, name)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
            "-pkeyopt", f"rsa_keygen_pubexp:{exponent}", "-out", base + ".pkcs8.pem")
    write(base + ".pkcs1.pem", openssl("pkey", "-in", base + ".pkcs8.pem", "-traditional"))
    write(base + ".spki.pem", openssl("pkey", "-in", base + ".pkcs8.pem", "-pubout"))
    write(base + ".pkcs1pub.pem",
          openssl("rsa", "-in", base + ".pkcs8.pem", "-RSAPublicKey_out"))
    return name, bits, exponent


# Keys of every width, checked in (a 4104-bit key takes seconds to generate): modulus widths
# of an odd number of bytes (1025 to 1032, 2056, 3000 and 4104 bits) and bit lengths that are
# not whole bytes (2047, 3001).
WIDTH_BITS = (1025, 1027, 1031, 1032, 2047, 2056, 3000, 3001, 4104)


def width_key(out, fixtures, bits):
    name = f"width_{bits}"
    base = os.path.join(out, name)
    source = os.path.join(fixtures, f"rsa{bits}.pem")
    write(base + ".pkcs8.pem", openssl("pkey", "-in", source))
    write(base + ".pkcs1.pem", openssl("pkey", "-in", source, "-traditional"))
    write(base + ".spki.pem", openssl("pkey", "-in", source, "-pubout"))
    write(base + ".pkcs1pub.pem", openssl("rsa", "-in", source, "-RSAPublicKey_out"))
    return name, bits, 65537


def python_key(out, bits, exponent):
    name = f"python_{bits}_e{exponent}"
    base = os.path.join(out, name)
    key = rsa.generate_private_key(public_exponent=exponent, key_size=bits)
    pem, pub = serialization.Encoding.PEM, key.public_key()
    none = serialization.NoEncryption()
    write(base + ".pkcs8.pem",
          key.private_bytes(pem, serialization.PrivateFormat.PKCS8, none))
    write(base + ".pkcs1.pem",
          key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL, none))
    write(base + ".spki.pem",
          pub.public_bytes(pem, serialization.PublicFormat.SubjectPublicKeyInfo))
    write(base + ".pkcs1pub.pem", pub.public_bytes(pem, serialization.PublicFormat.PKCS1))
    return name, bits, exponent


def leading_zero_ciphertext(out, name, message):
    """A valid PKCS #1 v1.5 ciphertext whose big-endian form starts with 0x00.

    Written as exactly k bytes, Base64; one in 256 ciphertexts is like this, so we pad until
    one is, rather than hope for one."""
    with open(os.path.join(out, name + ".spki.pem"), "rb") as f:
        numbers = serialization.load_pem_public_key(f.read()).public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    while True:
        ps = bytes(b % 255 + 1 for b in os.urandom(k - 3 - len(message)))
        em = b"\x00\x02" + ps + b"\x00" + message
        c = pow(int.from_bytes(em, "big"), numbers.e, numbers.n)
        if c < 1 << (8 * (k - 1)):
            write(os.path.join(out, name + ".leading_zero_ct.b64"),
                  base64.b64encode(c.to_bytes(k, "big")))
            return


def der_length(length):
    if length < 0x80:
        return bytes([length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def der_integer(value):
    content = value.to_bytes(value.bit_length() // 8 + 1, "big")  # room for the sign bit
    return b"\x02" + der_length(len(content)) + content


def changed_numbers(out, name):
    """The key `name` as PKCS #1 texts with one number changed, written by hand: the key
    writers of the peers refuse numbers that do not form a key. The test says which import."""
    with open(os.path.join(out, name + ".pkcs8.pem"), "rb") as f:
        numbers = serialization.load_pem_private_key(f.read(), None).private_numbers()
    n, e = numbers.public_numbers.n, numbers.public_numbers.e
    p, q, d = numbers.p, numbers.q, numbers.d
    lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    base = dict(n=n, e=e, d=d, p=p, q=q, dp=numbers.dmp1, dq=numbers.dmq1, qinv=numbers.iqmp)
    changes = {
        "as_made": {},
        # Another inverse of e modulo lambda, below n.
        "d_mod_lambda_plus_lambda": dict(d=d % lam + lam),
        "d_plus_2": dict(d=d + 2),
        "exponent1_plus_2": dict(dp=numbers.dmp1 + 2),
        # Right modulo p - 1, not reduced.
        "exponent1_plus_p_minus_1": dict(dp=numbers.dmp1 + p - 1),
        "coefficient_plus_2": dict(qinv=numbers.iqmp + 2),
        "coefficient_plus_p": dict(qinv=numbers.iqmp + p),
        "prime1_plus_2": dict(p=p + 2),
    }
    for change, values in changes.items():
        k = {**base, **values}
        body = b"".join(der_integer(v) for v in (0, k["n"], k["e"], k["d"], k["p"], k["q"],
                                                   k["dp"], k["dq"], k["qinv"]))
        der = b"\x30" + der_length(len(body)) + body
        pem = b"-----BEGIN RSA PRIVATE KEY-----\n" + base64.encodebytes(der) + \
            b"-----END RSA PRIVATE KEY-----\n"
        write(os.path.join(out, f"{name}.numbers_{change}.pem"), pem)


def b64(data):
    return base64.b64encode(data).decode() or "-"


def der_element(data):
    """Content and rest of the first DER element (definite lengths only)."""
    length, at = data[1], 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[2:2 + count], "big"), 2 + count
    return data[at:at + length], data[at + length:]


def pkcs1_from_pkcs8(der):
    body, _ = der_element(der)
    _, rest = der_element(body)     # version
    _, rest = der_element(rest)     # AlgorithmIdentifier
    octets, _ = der_element(rest)
    return octets


def peer_verifies(key_der, msg, sig):
    key = serialization.load_der_public_key(key_der)
    try:
        key.verify(sig, msg, padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


def convert_signature_file(path, out):
    """key SPKI PKCS1 / case tcId expect msg_hex sig_b64 (expect: 1 accept, 0 refuse)."""
    data = json.load(open(path))
    lines = []
    for group in data["testGroups"]:
        if group.get("sha") != "SHA-256":
            continue
        spki = bytes.fromhex(group.get("publicKeyDer") or group["keyDer"])
        pkcs1 = bytes.fromhex(group.get("publicKeyAsn") or group["keyAsn"])
        lines.append(f"key {b64(spki)} {b64(pkcs1)}")
        for t in group["tests"]:
            msg, sig = bytes.fromhex(t["msg"]), bytes.fromhex(t["sig"])
            if t["result"] == "valid":
                expect = 1
            elif t["result"] == "invalid":
                expect = 0
            else:
                # "acceptable": what a strict peer verifier says (MissingNull is refused).
                expect = 1 if peer_verifies(spki, msg, sig) else 0
            lines.append(f"case {t['tcId']} {expect} {t['msg'] or '-'} {b64(sig)}")
    write(out, ("\n".join(lines) + "\n").encode())


def convert_decrypt_file(path, out):
    """key PKCS8 PKCS1 / case tcId expect msg_hex ct_b64 (expect: 1 decrypts, 0 refused)."""
    data = json.load(open(path))
    lines = []
    for group in data["testGroups"]:
        pkcs8 = bytes.fromhex(group["privateKeyPkcs8"])
        lines.append(f"key {b64(pkcs8)} {b64(pkcs1_from_pkcs8(pkcs8))}")
        for t in group["tests"]:
            expect = 1 if t["result"] == "valid" else 0
            lines.append(f"case {t['tcId']} {expect} {t['msg'] or '-'} "
                         f"{b64(bytes.fromhex(t['ct']))}")
    write(out, ("\n".join(lines) + "\n").encode())


def fits_private_blob(pkcs8):
    """Whether every CRT number fits in half the modulus width (rounded up), as the platform
    blob needs."""
    numbers = serialization.load_der_private_key(pkcs8, None).private_numbers()
    half = ((numbers.public_numbers.n.bit_length() + 7) // 8 + 1) // 2
    crt = (numbers.p, numbers.q, numbers.dmp1, numbers.dmq1, numbers.iqmp)
    return all((v.bit_length() + 7) // 8 <= half for v in crt)


def convert_sign_file(path, out):
    """key PKCS1PRIV PKCS8 SPKI FITS / case tcId expect msg_hex sig_b64 (the exact signature).

    FITS is "fits" or "unbalanced": keys whose primes differ in length cannot be laid into
    the platform's private key blob, so the library refuses them on import."""
    data = json.load(open(path))
    lines = []
    for group in data["testGroups"]:
        if group.get("sha") != "SHA-256":
            continue
        pkcs8 = bytes.fromhex(group["privateKeyPkcs8"])
        spki = bytes.fromhex(group["keyDer"])
        fits = "fits" if fits_private_blob(pkcs8) else "unbalanced"
        lines.append(f"key {b64(pkcs1_from_pkcs8(pkcs8))} {b64(pkcs8)} {b64(spki)} {fits}")
        for t in group["tests"]:
            expect = 0 if t["result"] == "invalid" else 1
            lines.append(f"case {t['tcId']} {expect} {t['msg'] or '-'} "
                         f"{b64(bytes.fromhex(t['sig']))}")
    write(out, ("\n".join(lines) + "\n").encode())


SIGNATURE_FILES = ["testvectors_v1/rsa_signature_%d_sha256_test.json" % b
                   for b in (2048, 3072, 4096, 8192)] + ["testvectors/rsa_signature_test.json"]
DECRYPT_FILES = ["testvectors_v1/rsa_pkcs1_%d_test.json" % b for b in (2048, 3072, 4096)]
SIGN_FILES = ["testvectors_v1/rsa_pkcs1_%d_sig_gen_test.json" % b
              for b in (1024, 1536, 2048, 3072, 4096)]


def main():
    out, vectors, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    jobs = [(openssl_key, (out, b, e)) for b in OPENSSL_SIZES for e in OPENSSL_EXPONENTS]
    jobs += [(width_key, (out, os.path.join(fixtures, "widths"), b)) for b in WIDTH_BITS]
    jobs += [(python_key, (out, b, e)) for b, e in PYTHON_KEYS]
    # A real key whose public exponent does not fit in 32 bits.
    jobs.append((openssl_key, (out, 1024, 0x100000001, "wide_exponent_1024")))
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        keys = list(pool.map(lambda job: job[0](*job[1]), jobs))
    leading_zero_ciphertext(out, "openssl_2048_e65537", b"leading zero")
    changed_numbers(out, "openssl_2048_e65537")
    write(os.path.join(out, "keys.txt"),
          "".join(f"{n} {b} {e}\n" for n, b, e in keys if not n.startswith("wide")).encode())

    manifest = []
    for kind, files, convert in (("verify", SIGNATURE_FILES, convert_signature_file),
                                 ("decrypt", DECRYPT_FILES, convert_decrypt_file),
                                 ("sign", SIGN_FILES, convert_sign_file)):
        for rel in files:
            name = os.path.basename(rel).replace(".json", ".txt")
            convert(os.path.join(vectors, "wycheproof", rel), os.path.join(out, name))
            manifest.append(f"{kind} {name}\n")
    write(os.path.join(out, "wycheproof.txt"), "".join(manifest).encode())


if __name__ == "__main__":
    main()
