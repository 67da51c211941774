"""The qarvex command line, driven as a user or a script drives it, with openssl and Python's
cryptography as the peers that judge its keys, ciphertexts and signatures."""
import base64
import os
import pty
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# Under `make test-fips` (QARVEX_EXPECT_FIPS set) qarvex takes every algorithm from the FIPS
# provider, which signs, encrypts and generates with RSA keys of 2048 bits and up only. The
# peers (openssl, ssh-keygen, cryptography) are other parties' software: they keep the system's
# own configuration, so that they can make and judge any key.
FIPS = os.environ.get("QARVEX_EXPECT_FIPS", "") not in ("", "0")
QARVEX_ENV = dict(os.environ)
os.environ.pop("OPENSSL_CONF", None)

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

QARVEX = os.environ["QARVEX_CLI"]
DATA = Path(__file__).resolve().parent / "data"
KEYS = Path(__file__).resolve().parents[1] / "data" / "keys"


# The size for tests that generate keys for a subject other than the size: 1024 bits are quick
# and need no --allow-weak; FIPS generates nothing below 2048.
QUICK_BITS = 2048 if FIPS else 1024


def signs_encrypts_and_generates_at(bits):
    """Whether qarvex signs, encrypts and generates with a key of `bits` in this run."""
    return not FIPS or bits >= 2048


def arguments(args):
    return [arg if isinstance(arg, bytes) else str(arg) for arg in args]


def run(*args, stdin=b"", check=None, cwd=None):
    result = subprocess.run([QARVEX, *arguments(args)], input=stdin, capture_output=True,
                            timeout=600, cwd=cwd, env=QARVEX_ENV)
    if check is not None:
        assert result.returncode == check, (args, result.returncode, result.stderr)
    return result


def openssl(*args, stdin=b""):
    return subprocess.run(["openssl", *arguments(args)], input=stdin, capture_output=True,
                          check=True).stdout


class Workspace(unittest.TestCase):
    """A temporary folder with one 2048-bit pair made by `qarvex genkey`."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="qarvex-cli-"))
        cls.pub = cls.dir / "pub.pem"
        cls.priv = cls.dir / "priv.pem"
        run("genkey", cls.pub, cls.priv, check=0)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)


class GeneratedKeysAgainstPeers(unittest.TestCase):
    """rsa_GetKey's files, through `qarvex genkey`, judged by openssl and cryptography."""

    def test_sizes(self):
        # 1032, 3000 and 4104 bits have an odd number of bytes.
        for bits, expected in [(1024, 1024), (1032, 1032), (2048, 2048), (3000, 3000),
                               (3072, 3072), (4096, 4096), (4104, 4104), (0, 2048)]:
            with self.subTest(bits=bits), tempfile.TemporaryDirectory() as folder:
                pub, priv = Path(folder, "pub.pem"), Path(folder, "priv.pem")
                if not signs_encrypts_and_generates_at(expected):
                    result = run("genkey", "--bits", bits, pub, priv, check=1)
                    self.assertIn(f"cannot generate a {bits}-bit key pair",
                                  result.stderr.decode())
                    self.assertEqual(list(Path(folder).iterdir()), [])
                    continue
                run("genkey", "--bits", bits, pub, priv, check=0)
                self.check_files(pub, priv, expected)
                self.check_operations(pub, priv, folder)

    def check_files(self, pub, priv, bits):
        pub_text, priv_text = pub.read_bytes(), priv.read_bytes()
        if bits == 2048:
            self.assertEqual(len(pub_text), 451)
        for text, label in [(pub_text, b"PUBLIC KEY"), (priv_text, b"RSA PRIVATE KEY")]:
            lines = text.split(b"\n")
            self.assertEqual(lines[0], b"-----BEGIN " + label + b"-----")
            self.assertEqual(lines[-2:], [b"-----END " + label + b"-----", b""])
            self.assertNotIn(b"\r", text)
            body = lines[1:-2]
            self.assertTrue(all(len(line) == 64 for line in body[:-1]))
            self.assertTrue(0 < len(body[-1]) <= 64)
        self.assertEqual(stat.S_IMODE(priv.stat().st_mode), 0o600)

        # openssl reads both, checks the primes, and writes the same bytes for the same key.
        self.assertEqual(openssl("pkey", "-pubin", "-in", pub), pub_text)
        self.assertIn(b"RSA key ok", openssl("rsa", "-check", "-noout", "-in", priv))
        self.assertEqual(openssl("rsa", "-traditional", "-in", priv), priv_text)
        self.assertEqual(openssl("pkey", "-pubin", "-in", pub, "-outform", "DER"),
                         base64.b64decode(b"".join(pub_text.split(b"\n")[1:-2])))

        public = serialization.load_pem_public_key(pub_text)
        private = serialization.load_pem_private_key(priv_text, password=None)
        self.assertEqual(public.key_size, bits)
        self.assertEqual(private.public_key().public_numbers(), public.public_numbers())
        self.assertEqual(public.public_numbers().e, 65537)
        self.assertEqual(private.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.TraditionalOpenSSL,
                                               serialization.NoEncryption()), priv_text)

    def check_operations(self, pub, priv, folder):
        message = b"Kl\xe4rchen's secret \x01\x7f"
        # openssl encrypts, qarvex decrypts; qarvex encrypts, openssl decrypts.
        ciphertext = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt",
                             "rsa_padding_mode:pkcs1", stdin=message)
        decrypted = run("decrypt", priv, base64.b64encode(ciphertext), check=0).stdout
        self.assertEqual(decrypted, message + b"\n")
        ours = run("encrypt", pub, stdin=message, check=0).stdout
        self.assertEqual(openssl("pkeyutl", "-decrypt", "-inkey", priv, "-pkeyopt",
                                 "rsa_padding_mode:pkcs1", stdin=base64.b64decode(ours)),
                         message)
        # Signatures both ways, and cryptography agrees.
        signature = base64.b64decode(run("sign", priv, stdin=message, check=0).stdout)
        sig_file = Path(folder, "sig.bin")
        sig_file.write_bytes(signature)
        openssl("dgst", "-sha256", "-verify", pub, "-signature", sig_file, stdin=message)
        serialization.load_pem_public_key(pub.read_bytes()).verify(
            signature, message, padding.PKCS1v15(), hashes.SHA256())
        theirs = openssl("dgst", "-sha256", "-sign", priv, stdin=message)
        self.assertEqual(theirs, signature)  # PKCS #1 v1.5 signatures are deterministic
        self.assertEqual(
            run("verify", pub, "-", base64.b64encode(theirs), stdin=message, check=0).stdout,
            b"valid\n")


class Errors(Workspace):
    """Every failure: one line on stderr naming what is wrong, status 1 or 2, no files made."""

    def test_table(self):
        d = self.dir
        missing = d / "missing.pem"
        other_priv = KEYS / "signature_leading_zero_2048.pem"
        ciphertext = run("encrypt", self.pub, "hello", check=0).stdout.strip()
        cases = [
            # (arguments, standard input, status, expected part of stderr)
            ([], b"", 2, "usage: qarvex COMMAND"),
            (["frobnicate"], b"", 2, 'unknown command "frobnicate"'),
            (["genkey", d / "a.pem"], b"", 2, "missing arguments"),
            (["genkey", "--bits", "2k", d / "a.pem", d / "b.pem"], b"", 2, "not a whole number"),
            (["genkey", "--size", "2048", d / "a.pem", d / "b.pem"], b"", 2, "unknown option"),
            (["genkey", d / "a.pem", d / "a.pem"], b"", 2, "two different files"),
            (["genkey", "--bits", 100, d / "a.pem", d / "b.pem"], b"", 2,
             "--bits 100: a key size is 512 to 16384 bits"),
            (["genkey", "--bits", 67584, d / "a.pem", d / "b.pem"], b"", 2,
             "--bits 67584: a key size is 512 to 16384 bits"),
            (["genkey", "--bits", -1, d / "a.pem", d / "b.pem"], b"", 2,
             "--bits -1: a key size is 512 to 16384 bits"),
            (["genkey", d / "a.pem", d / "nowhere" / "b.pem"], b"", 1,
             f"the folder of {d / 'nowhere' / 'b.pem'} does not exist"),
            (["genkey", d / "a.pem", d], b"", 1, f"{d} is a folder, not a file"),
            (["encrypt", missing, "hi"], b"", 1,
             f"cannot read {missing}: No such file or directory"),
            (["encrypt", self.pub, "x" * 246], b"", 1,
             "message too long: 246 bytes; at most 245 bytes for a 2048-bit key"),
            (["encrypt", self.pub], b"a\0b", 1, "holds a zero byte at offset 1"),
            (["encrypt", self.pub, "a", "b"], b"", 2, "too many arguments: b"),
            (["decrypt", self.pub, ciphertext], b"", 1, f"{self.pub} holds a public key"),
            (["decrypt", other_priv, ciphertext], b"", 1, "cannot decrypt"),
            (["decrypt", self.priv, "not base64 at all!"], b"", 1, "cannot decrypt"),
            (["decrypt", self.priv], b" \n", 1, "the ciphertext is empty"),
            (["sign", self.pub, "hi"], b"", 1, f"{self.pub} holds a public key"),
            (["sign", DATA / "key_primes_not_factors.pem", "hi"], b"", 1,
             "the platform refused the key"),
            (["verify", self.pub], b"", 2, "only one value can come from standard input"),
            (["verify", self.pub, "hi"], b"", 2, "the signature is empty"),
            (["verify", self.pub, "-", "-"], b"", 2, "only one value can come from standard input"),
            (["encrypt", DATA / "key_exponent_over_32_bits.pem", "hi"], b"", 1,
             "does not hold a usable public key: exponent too large"),
        ]
        for args, stdin, status, message in cases:
            with self.subTest(args=args):
                result = run(*args, stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                if args:
                    self.assertEqual(result.stderr.count(b"\n"), 1)
        # No failed genkey left a file behind.
        self.assertFalse((d / "a.pem").exists())
        self.assertFalse((d / "b.pem").exists())

    def test_invalid_signatures(self):
        signature = run("sign", self.priv, "pay 100", check=0).stdout.strip()
        flipped = base64.b64encode(bytes([base64.b64decode(signature)[0] ^ 1]) +
                                   base64.b64decode(signature)[1:])
        for text, sig in [("pay 900", signature), ("pay 100", flipped)]:
            with self.subTest(text=text, sig=sig[:10]):
                result = run("verify", self.pub, text, sig)
                self.assertEqual((result.returncode, result.stdout), (1, b"invalid\n"))
        # A signature cut short is no signature of this key: it is not checked at all.
        result = run("verify", self.pub, "pay 100", signature[:-8])
        self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
        self.assertEqual(run("verify", self.pub, "pay 100", signature, check=0).stdout,
                         b"valid\n")


class Input(Workspace):
    def test_message_at_the_size_limit_round_trips(self):
        message = b"m" * 245
        ciphertext = run("encrypt", self.pub, message, check=0).stdout
        self.assertEqual(run("decrypt", self.priv, stdin=ciphertext, check=0).stdout,
                         message + b"\n")

    def test_piped_text_is_taken_byte_for_byte(self):
        # From a pipe the trailing newline is part of the text: the signature is not for "hi".
        signature = run("sign", self.priv, stdin=b"hi\n", check=0).stdout.strip()
        self.assertEqual(run("verify", self.pub, "hi\n", signature).returncode, 0)
        self.assertEqual(run("verify", self.pub, "hi", signature).returncode, 1)

    def test_a_line_from_a_terminal_drops_its_newline(self):
        controller, terminal = pty.openpty()
        os.write(controller, b"hi there\n")
        result = subprocess.run([QARVEX, "sign", self.priv], stdin=terminal,
                                capture_output=True, timeout=60, env=QARVEX_ENV)
        os.close(controller)
        os.close(terminal)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            run("verify", self.pub, "hi there", result.stdout.strip()).stdout, b"valid\n")

    def test_wrapped_base64_from_other_tools_is_taken(self):
        ciphertext = run("encrypt", self.pub, "wrapped", check=0).stdout.strip()
        wrapped = b"\r\n".join(ciphertext[i:i + 64] for i in range(0, len(ciphertext), 64))
        self.assertEqual(run("decrypt", self.priv, stdin=wrapped, check=0).stdout, b"wrapped\n")

    def test_a_private_key_file_encrypts_by_its_public_half(self):
        ciphertext = run("encrypt", self.priv, "half", check=0).stdout.strip()
        self.assertEqual(run("decrypt", self.priv, ciphertext, check=0).stdout, b"half\n")

    def test_help_and_version(self):
        self.assertRegex(run("--version", check=0).stdout.decode(), r"^qarvex \d+\.\d+\.\d+\n$")
        self.assertIn(b"qarvex genkey", run("--help", check=0).stdout)
        for command in ["genkey", "encrypt", "decrypt", "sign", "verify", "inspect", "convert"]:
            with self.subTest(command=command):
                self.assertTrue(run(command, "--help", check=0).stdout.startswith(
                    b"usage: qarvex " + command.encode()))

    def test_no_output_ever_holds_private_key_material(self):
        body = b"".join(self.priv.read_bytes().split(b"\n")[1:-2])
        chunks = {body[i:i + 16] for i in range(0, len(body) - 16, 16)}
        signature = run("sign", self.priv, "x", check=0).stdout.strip()
        outputs = [run("inspect", self.priv), run("sign", self.priv, "x"),
                   run("decrypt", self.priv, signature), run("encrypt", self.priv, "x"),
                   run("verify", self.priv, "x", signature)]
        for result in outputs:
            seen = result.stdout + result.stderr
            self.assertFalse(any(chunk in seen for chunk in chunks))
            self.assertNotIn(b"PRIVATE KEY-----", seen)


class Inspect(Workspace):
    def test_forms_that_import(self):
        d = self.dir
        (d / "pkcs8.pem").write_bytes(openssl("pkey", "-in", self.priv))
        (d / "pkcs1_pub.pem").write_bytes(openssl("rsa", "-in", self.priv, "-RSAPublicKey_out"))
        (d / "bare.txt").write_bytes(b"\n".join(self.pub.read_bytes().split(b"\n")[1:-2]))
        (d / "mislabelled.pem").write_bytes(
            self.pub.read_bytes().replace(b"PUBLIC KEY", b"RSA PUBLIC KEY"))
        cases = [
            (self.pub, 'PEM "PUBLIC KEY" holding X.509 SubjectPublicKeyInfo', "public"),
            (self.priv, 'PEM "RSA PRIVATE KEY" holding PKCS #1 RSAPrivateKey', "private"),
            (d / "pkcs8.pem", 'PEM "PRIVATE KEY" holding PKCS #8 PrivateKeyInfo', "private"),
            (d / "pkcs1_pub.pem", 'PEM "RSA PUBLIC KEY" holding PKCS #1 RSAPublicKey', "public"),
            (d / "bare.txt", "bare Base64 of X.509 SubjectPublicKeyInfo", "public"),
            (d / "mislabelled.pem", "the label names PKCS #1 RSAPublicKey", "public"),
            (DATA / "key_crlf.pem", "PKCS #1 RSAPrivateKey", "private"),
        ]
        for path, form, kind in cases:
            with self.subTest(path=path.name):
                out = run("inspect", path, check=0).stdout.decode()
                self.assertIn(form, out)
                self.assertIn("key:             " + kind, out)
                self.assertIn("public exponent: 65537", out)
                self.assertIn("imports:         yes", out)
        self.assertIn("modulus:         2048 bits", run("inspect", self.pub).stdout.decode())

    def test_why_a_text_does_not_import(self):
        d = self.dir
        inline = {
            "empty.pem": b"\n",
            "prose.txt": b"Dear colleague, the key is attached.\n",
            "no_begin.pem": b"----- nothing here -----\n",
            "labels_differ.pem": self.pub.read_bytes().replace(b"END PUBLIC", b"END RSA PUBLIC"),
            "no_end.pem": self.pub.read_bytes().split(b"-----END")[0],
            "body_not_base64.pem": b"-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
            "encrypted.pem": openssl("pkey", "-in", self.priv, "-aes128", "-passout", "pass:x"),
        }
        for name, text in inline.items():
            (d / name).write_bytes(text)
        cases = [
            (d / "empty.pem", "the text is empty"),
            (d / "prose.txt", "no armor found"),
            (d / "no_begin.pem", "no BEGIN line"),
            (d / "labels_differ.pem", 'BEGIN and END labels differ: BEGIN "PUBLIC KEY", END '
                                      '"RSA PUBLIC KEY"'),
            (d / "no_end.pem", 'no END line for BEGIN "PUBLIC KEY"'),
            (d / "body_not_base64.pem", "decodes to nothing"),
            (d / "encrypted.pem", "encrypted with a passphrase"),
            (DATA / "key_der_truncated.pem",
             "DER: the outer SEQUENCE does not parse: its length 159 runs past the end"),
            (DATA / "key_bitstring_unused_bits.pem", "unused-bits byte is 0x01"),
            (DATA / "key_exponent_over_32_bits.pem", "exponent too large: a 33-bit"),
            (DATA / "key_primes_not_factors.pem", "the platform refused the key"),
        ]
        for path, reason in cases:
            with self.subTest(path=path.name):
                result = run("inspect", path)
                self.assertEqual(result.returncode, 1)
                self.assertIn("imports:         no: ", result.stdout.decode())
                self.assertIn(reason, result.stdout.decode())


if __name__ == "__main__":
    unittest.main()
