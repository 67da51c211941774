#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Every seed is a real input made by independent peers: keys, ciphertexts and signatures by the
openssl command line, key blobs laid out here from the numbers that Python's cryptography
package reads out of those keys. The inputs that once made a target fail are kept beside the
seeds (regression_*) and are never touched by this script.

usage: fuzz/make_corpus.py  (rewrites the seeds in place; run from anywhere)
"""
import base64
import os
import re
import subprocess
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
WORK = tempfile.mkdtemp(prefix="corpus-")

# (name, bits, exponent, primes)
KEYS = (
    ("512_e3", 512, 3, 2),
    ("1024_e65537", 1024, 65537, 2),
    ("1032_e65537", 1032, 65537, 2),  # an odd modulus width: no private blob
    ("2048_e65537", 2048, 65537, 2),
    ("2048_e3", 2048, 3, 2),
    ("2048_three_primes", 2048, 65537, 3),  # version 1 with other-prime information
    ("4096_e65537", 4096, 65537, 2),
)


def openssl(*args, stdin=None):
    return subprocess.run(("openssl",) + args, input=stdin, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def seed(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def clear_seeds():
    if not os.path.isdir(CORPUS):
        return
    for target in os.listdir(CORPUS):
        for name in os.listdir(os.path.join(CORPUS, target)):
            if not name.startswith("regression_"):
                os.remove(os.path.join(CORPUS, target, name))


def pem_body(pem):
    return base64.b64decode(b"".join(l for l in pem.splitlines() if not l.startswith(b"-----")))


def make_key(name, bits, exponent, primes):
    pkcs8 = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                    "-pkeyopt", f"rsa_keygen_pubexp:{exponent}",
                    "-pkeyopt", f"rsa_keygen_primes:{primes}")
    return {
        "pkcs8": pkcs8,
        "pkcs1": openssl("pkey", "-traditional", stdin=pkcs8),
        "spki": openssl("pkey", "-pubout", stdin=pkcs8),
        "pkcs1pub": openssl("rsa", "-RSAPublicKey_out", stdin=pkcs8),
    }


def le(number, width):
    return number.to_bytes(width, "little")


def blobs(pkcs8):
    """The platform's PUBLICKEYBLOB and PRIVATEKEYBLOB of the key (the private one only for an
    even modulus width)."""
    key = serialization.load_pem_private_key(pkcs8, password=None)
    priv = key.private_numbers()
    pub = priv.public_numbers
    width = (pub.n.bit_length() + 7) // 8
    header = lambda kind, magic: (bytes([kind, 2, 0, 0, 0, 0xA4, 0, 0]) + magic
                                  + le(8 * width, 4) + le(pub.e, 4))
    public = header(6, b"RSA1") + le(pub.n, width)
    if width % 2:
        return public, None
    half = width // 2
    private = (header(7, b"RSA2") + le(pub.n, width) + le(priv.p, half) + le(priv.q, half)
               + le(priv.dmp1, half) + le(priv.dmq1, half) + le(priv.iqmp, half)
               + le(priv.d, width))
    return public, private


def fixed_key_pem():
    with open(os.path.join(HERE, "fixed_key.h")) as f:
        lines = re.findall(r'"(.*)\\n"', f.read())
    return ("\n".join(lines) + "\n").encode()


def key_seeds():
    pems = {}
    for name, bits, exponent, primes in KEYS:
        forms = make_key(name, bits, exponent, primes)
        for form, pem in forms.items():
            pems[f"{name}.{form}"] = pem
            der = pem_body(pem)
            seed("der_walk", f"{name}.{form}.der", der)
            seed("key_der_openssl", f"{name}.{form}.der", der)
            seed("api_import", f"{name}.{form}.pem", pem)
            target = "public_key_pem" if "pub" in form or form == "spki" else "private_key_pem"
            seed(target, f"{name}.{form}.pem", pem)
        if primes != 2:
            continue  # the platform's blobs hold two primes only
        public, private = blobs(forms["pkcs8"])
        seed("public_key_blob", f"{name}.public.blob", public)
        seed("platform_import", f"{name}.public.blob", public)
        if private:
            seed("private_key_blob", f"{name}.private.blob", private)
            seed("platform_import", f"{name}.private.blob", private)

    pss = openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024")
    pss_spki = openssl("pkey", "-pubout", stdin=pss)
    seed("key_der_openssl", "1024_rsa_pss.spki.der", pem_body(pss_spki))
    seed("key_der_openssl", "1024_rsa_pss.pkcs8.der", pem_body(pss))
    seed("public_key_pem", "1024_rsa_pss.spki.pem", pss_spki)

    # Text forms that the armor reader and the importers take as well.
    for key in ("1024_e65537.spki", "1024_e65537.pkcs1", "2048_e3.pkcs8", "512_e3.pkcs1pub"):
        pem = pems[key]
        target = "private_key_pem" if "pkcs1." in key + "." or "pkcs8" in key else "public_key_pem"
        bare = base64.encodebytes(pem_body(pem))
        crlf = pem.replace(b"\n", b"\r\n")
        for variant, text in (("bare_base64", bare), ("crlf", crlf)):
            seed(target, f"{key}.{variant}.pem", text)
            seed("api_import", f"{key}.{variant}.pem", text)
            seed("pem_armor", f"{key}.{variant}.pem", text)
        seed("pem_armor", f"{key}.pem", pem)
        seed("base64_decode", f"{key}.b64", base64.b64encode(pem_body(pem)))
    seed("pem_armor", "two_blocks.pem", pems["512_e3.spki"] + pems["1024_e65537.spki"])
    seed("pem_armor", "label_mismatch.pem",
         pems["512_e3.spki"].replace(b"END PUBLIC", b"END RSA PUBLIC"))
    seed("pem_armor", "text_around.pem",
         b"Subject: a key\n" + pems["512_e3.pkcs1pub"] + b"trailing words\n")
    seed("public_key_pem", "private_key_given.pem", pems["512_e3.pkcs1"])
    seed("private_key_pem", "public_key_given.pem", pems["512_e3.spki"])
    for text in (b"QUJD", b"QUI=", b"QQ==", b"Zm9vYmFy", b"QU JD\r\nRA==", b"QQ==\n", b"qujd"):
        seed("base64_decode", text.decode().replace("\r\n", "_crlf_").replace("\n", "_lf")
             .replace(" ", "_").replace("=", "-").replace("/", "_"), text)


def fixed_key_seeds():
    pem = fixed_key_pem()
    key_path = os.path.join(WORK, "fixed.pem")
    with open(key_path, "wb") as f:
        f.write(pem)
    other = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
    other_path = os.path.join(WORK, "other.pem")
    with open(other_path, "wb") as f:
        f.write(other)

    def encrypt(message, path=key_path):
        return openssl("pkeyutl", "-encrypt", "-inkey", path, "-pkeyopt", "rsa_padding_mode:pkcs1",
                       stdin=message)

    def sign(message):
        return openssl("dgst", "-sha256", "-sign", key_path, stdin=message)

    messages = {
        "hello": b"hello",
        "empty": b"",
        "longest": bytes(range(32, 32 + 117)),
        "high_bytes": bytes(range(0x80, 0xC0)),
        "zero_inside": b"before\x00after",
    }
    for name, message in messages.items():
        ciphertext = encrypt(message)
        seed("api_decrypt", f"{name}.b64", base64.b64encode(ciphertext))
        seed("base64_decode", f"ciphertext_{name}.b64", base64.b64encode(ciphertext))
    ciphertext = encrypt(b"hello")
    seed("api_decrypt", "hello_in_lines.b64", base64.encodebytes(ciphertext).replace(b"\n", b"\r\n"))
    seed("api_decrypt", "one_byte_short.b64", base64.b64encode(ciphertext[1:]))
    seed("api_decrypt", "other_key.b64", base64.b64encode(encrypt(b"hello", other_path)))

    # A ciphertext whose big-endian form starts with a zero byte, still k bytes long.
    numbers = serialization.load_pem_private_key(pem, None).public_key().public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    while True:
        ps = bytes(b % 255 + 1 for b in os.urandom(k - 3 - 5))
        c = pow(int.from_bytes(b"\x00\x02" + ps + b"\x00hello", "big"), numbers.e, numbers.n)
        if c < 1 << (8 * (k - 1)):
            seed("api_decrypt", "leading_zero.b64", base64.b64encode(c.to_bytes(k, "big")))
            break

    for name in ("hello", "empty", "high_bytes"):
        message = messages[name]
        signature = base64.b64encode(sign(message))
        seed("api_verify", f"{name}.sig", message + b"\x00" + signature)
    seed("api_verify", "other_text.sig", b"hellO\x00" + base64.b64encode(sign(b"hello")))
    seed("api_verify", "signature_in_lines.sig",
         b"hello\x00" + base64.encodebytes(sign(b"hello")).replace(b"\n", b"\r\n"))


def main():
    clear_seeds()
    key_seeds()
    fixed_key_seeds()


if __name__ == "__main__":
    main()
