#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Every seed is a real input made by independent peers: keys, ciphertexts and signatures by the
openssl command line, key blobs laid out here from the numbers that Python's cryptography
package reads out of those keys. The inputs that once made a target fail are kept beside the
seeds (regression_*) and are never touched by this script.

usage: fuzz/make_corpus.py [TARGET...]
  rewrites the seeds in place, of the named targets only when any are named; run from anywhere
"""
import base64
import os
import re
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
WORK = tempfile.mkdtemp(prefix="corpus-")
SELECTED = set(sys.argv[1:])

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
    if SELECTED and target not in SELECTED:
        return
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def clear_seeds():
    if not os.path.isdir(CORPUS):
        return
    for target in os.listdir(CORPUS):
        if SELECTED and target not in SELECTED:
            continue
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


def run_in(folder, *command):
    subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def key_recognition_seeds():
    """Every form the command line's key recognition tells apart: RSA keys in each text and
    binary form, the odd-width private key, other algorithms' keys, certificates, requests,
    encrypted keys, bundles, OpenSSH, SSH2 and PuTTY files, and PEM blocks that hold no key."""
    target = "key_recognition"
    d = tempfile.mkdtemp(dir=WORK)
    for bits in (1024, 3000):  # 3000 bits: 375 bytes, an odd width no private key blob takes
        pkcs8 = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}")
        forms = {
            "pkcs8.pem": pkcs8,
            "pkcs1.pem": openssl("pkey", "-traditional", stdin=pkcs8),
            "spki.pem": openssl("pkey", "-pubout", stdin=pkcs8),
            "pkcs1pub.pem": openssl("rsa", "-RSAPublicKey_out", stdin=pkcs8),
        }
        for form, pem in forms.items():
            seed(target, f"rsa{bits}.{form}", pem)
            seed(target, f"rsa{bits}.{form[:-4]}.der", pem_body(pem))
        seed(target, f"rsa{bits}.spki.bare_base64.txt", base64.encodebytes(pem_body(forms["spki.pem"])))
        seed(target, f"rsa{bits}.pkcs1.crlf.pem", forms["pkcs1.pem"].replace(b"\n", b"\r\n"))
    rsa = os.path.join(d, "rsa.pem")
    with open(rsa, "wb") as f:
        f.write(pkcs8)
    made = {
        "rsa_pss.pem": ("openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt",
                        "rsa_keygen_bits:1024", "-out", "rsa_pss.pem"),
        "rsa_pss_public.pem": ("openssl", "pkey", "-in", "rsa_pss.pem", "-pubout", "-out",
                               "rsa_pss_public.pem"),
        "ec_pkcs8.pem": ("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-out", "ec_pkcs8.pem"),
        "ec_sec1.pem": ("openssl", "ec", "-in", "ec_pkcs8.pem", "-out", "ec_sec1.pem"),
        "ec_sec1.der": ("openssl", "ec", "-in", "ec_pkcs8.pem", "-outform", "DER", "-out",
                        "ec_sec1.der"),
        "ec_public.pem": ("openssl", "pkey", "-in", "ec_pkcs8.pem", "-pubout", "-out",
                          "ec_public.pem"),
        "ec_params_and_key.pem": ("openssl", "ecparam", "-name", "secp384r1", "-genkey", "-out",
                                  "ec_params_and_key.pem"),
        "ed25519.pem": ("openssl", "genpkey", "-algorithm", "ed25519", "-out", "ed25519.pem"),
        "ed25519_public.der": ("openssl", "pkey", "-in", "ed25519.pem", "-pubout", "-outform",
                               "DER", "-out", "ed25519_public.der"),
        "x25519.pem": ("openssl", "genpkey", "-algorithm", "x25519", "-out", "x25519.pem"),
        "dsa_parameters.pem": ("openssl", "dsaparam", "-out", "dsa_parameters.pem", "1024"),
        "dsa.pem": ("openssl", "gendsa", "-out", "dsa.pem", "dsa_parameters.pem"),
        "dsa_traditional.pem": ("openssl", "pkey", "-in", "dsa.pem", "-traditional", "-out",
                                "dsa_traditional.pem"),
        "dsa_traditional.der": ("openssl", "pkey", "-in", "dsa.pem", "-traditional", "-outform",
                                "DER", "-out", "dsa_traditional.der"),
        "dh_parameters.pem": ("openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                              "group:ffdhe2048", "-out", "dh_parameters.pem"),
        "cert.pem": ("openssl", "req", "-x509", "-new", "-key", rsa, "-subj", "/CN=t", "-days",
                     "2", "-out", "cert.pem"),
        "cert.der": ("openssl", "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"),
        "ec_cert.pem": ("openssl", "req", "-x509", "-new", "-key", "ec_pkcs8.pem", "-subj", "/CN=t",
                        "-days", "2", "-out", "ec_cert.pem"),
        "req.pem": ("openssl", "req", "-new", "-key", rsa, "-subj", "/CN=t", "-out", "req.pem"),
        "ec_req.der": ("openssl", "req", "-new", "-key", "ec_pkcs8.pem", "-subj", "/CN=t",
                       "-outform", "DER", "-out", "ec_req.der"),
        "encrypted.pem": ("openssl", "pkey", "-in", rsa, "-aes128", "-passout", "pass:x", "-out",
                          "encrypted.pem"),
        "legacy_encrypted.pem": ("openssl", "rsa", "-in", rsa, "-traditional", "-aes128",
                                 "-passout", "pass:x", "-out", "legacy_encrypted.pem"),
        "encrypted.der": ("openssl", "pkcs8", "-topk8", "-in", rsa, "-outform", "DER", "-passout",
                          "pass:x", "-out", "encrypted.der"),
        "bundle.p12": ("openssl", "pkcs12", "-export", "-inkey", rsa, "-in", "cert.pem",
                       "-passout", "pass:x", "-out", "bundle.p12"),
        "pkcs7.pem": ("openssl", "crl2pkcs7", "-nocrl", "-certfile", "cert.pem", "-out",
                      "pkcs7.pem"),
        "id_rsa": ("ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-C", "t", "-f",
                   "id_rsa"),
        "id_rsa_encrypted": ("ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "secret", "-C",
                             "t", "-f", "id_rsa_encrypted"),
        "id_ed25519": ("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "t", "-f",
                       "id_ed25519"),
        "id_ecdsa": ("ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-C", "t", "-f",
                     "id_ecdsa"),
    }
    for name, command in made.items():
        run_in(d, *command)
        with open(os.path.join(d, name), "rb") as f:
            seed(target, name, f.read())
    for name in ("id_rsa.pub", "id_ed25519.pub", "id_ecdsa.pub"):
        with open(os.path.join(d, name), "rb") as f:
            seed(target, name, f.read())
    for name in ("id_rsa.pub", "id_ecdsa.pub"):
        ssh2 = subprocess.run(["ssh-keygen", "-e", "-f", os.path.join(d, name)], check=True,
                              stdout=subprocess.PIPE).stdout
        seed(target, name.replace(".pub", ".ssh2.pub"), ssh2)
    with open(os.path.join(d, "id_rsa.pub"), "rb") as f:
        ssh_rsa_blob = f.read().split()[1]
    seed(target, "putty_rsa.ppk", b"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\n"
         b"Comment: t\nPublic-Lines: 1\n" + ssh_rsa_blob + b"\n")
    seed(target, "putty_ed25519.ppk", b"PuTTY-User-Key-File-2: ssh-ed25519\r\n"
         b"Encryption: aes256-cbc\r\nComment: t\r\n")
    foreign_key_seeds(target, pkcs8)
    seed(target, "pgp.asc", b"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBF\n"
         b"-----END PGP PUBLIC KEY BLOCK-----\n")
    seed(target, "crl_label.pem", b"-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n")
    seed(target, "unknown_label.pem", forms["spki.pem"].replace(b"PUBLIC KEY", b"SOME KEY"))
    seed(target, "labels_differ.pem",
         forms["spki.pem"].replace(b"END PUBLIC KEY", b"END RSA PUBLIC KEY"))
    seed(target, "zero_byte_after_key.pem", forms["spki.pem"] + b"\0trailing")


def foreign_key_seeds(target, pkcs8):
    """The forms only `qarvex convert` reads: .NET XML, JSON Web Keys (one key and a set),
    and PuTTY files (the tests' puttygen files); the OpenSSH ones are among the seeds above."""
    key = serialization.load_pem_private_key(pkcs8, None)
    numbers = key.private_numbers()

    def raw(x):
        return x.to_bytes((x.bit_length() + 7) // 8, "big")

    def b64(x):
        return base64.b64encode(raw(x)).decode()

    def url(x):
        return base64.urlsafe_b64encode(raw(x)).decode().rstrip("=")

    public = numbers.public_numbers
    fields = [("Modulus", "n", public.n), ("Exponent", "e", public.e), ("P", "p", numbers.p),
              ("Q", "q", numbers.q), ("DP", "dp", numbers.dmp1), ("DQ", "dq", numbers.dmq1),
              ("InverseQ", "qi", numbers.iqmp), ("D", "d", numbers.d)]
    xml = "".join(f"<{tag}>{b64(v)}</{tag}>" for tag, _, v in fields)
    seed(target, "key.xml", f"<RSAKeyValue>{xml}</RSAKeyValue>".encode())
    seed(target, "public.xml", f"<RSAKeyValue>{xml[:xml.index('<P>')]}</RSAKeyValue>".encode())
    members = ", ".join(f'"{name}": "{url(v)}"' for _, name, v in fields)
    seed(target, "key.jwk", ('{"kty": "RSA", ' + members + "}").encode())
    seed(target, "set.jwks", ('{"keys": [{"kty": "EC"}, {"kty": "RSA", "n": "' + url(public.n) +
                              '", "e": "AQAB", "key_ops": ["verify"], "ext": true}]}').encode())
    data = os.path.join(HERE, "..", "tests", "cli", "data")
    for name in ("putty_rsa_v2.ppk", "putty_rsa_v3.ppk", "putty_rsa_encrypted.ppk"):
        with open(os.path.join(data, name), "rb") as f:
            seed(target, name, f.read())
def private_numbers_seeds():
    """Programs of the private_numbers target: a key (fuzz/consistency_keys.h, 0 to 3), then
    changes of four bytes (number, what, position, value; see the target). Each key as it is,
    and the changes both checks must judge alike, or differ on by design."""
    n, e, d, p, q, dp, dq, qinv = range(8)
    add_step, add_small, small, swap, zeros, drop_byte = 5, 4, 6, 7, 9, 3
    changes = {
        "d_plus_lambda": [(d, add_step, 0, 3)],
        "d_minus_lambda": [(d, add_step, 0, 1)],
        "d_plus_2": [(d, add_small, 0, 130)],
        "exponent1_plus_p_minus_1": [(dp, add_step, 0, 3)],
        "exponent2_plus_1": [(dq, add_small, 0, 129)],
        "coefficient_plus_p": [(qinv, add_step, 0, 3)],
        "primes_swapped_with_their_numbers": [(p, swap, 0, 3)],
        "primes_swapped_alone": [(p, swap, 0, 0)],
        "prime1_with_zero_bytes_in_front": [(p, zeros, 0, 2)],
        "modulus_byte_removed": [(n, drop_byte, 7, 0)],
        "exponent_plus_lambda": [(e, add_step, 0, 3)],
        "exponent_3": [(e, small, 0, 3)],
    }
    for key in range(4):
        seed("private_numbers", f"key{key}", bytes([key]))
        for name, ops in changes.items():
            seed("private_numbers", f"key{key}_{name}",
                 bytes([key]) + b"".join(bytes(op) for op in ops))


def main():
    clear_seeds()
    private_numbers_seeds()
    if not SELECTED or SELECTED - {"key_recognition"}:
        key_seeds()
        fixed_key_seeds()
    key_recognition_seeds()


if __name__ == "__main__":
    main()
