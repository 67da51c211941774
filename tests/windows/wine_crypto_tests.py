"""qarvex.dll's use of the CryptoAPI under Wine: key generation end to end, one key used from
several threads, the DLL's detach at FreeLibrary and at process exit, and the Wycheproof vectors
through the DLL. Imported by test_wine.py, which runs it with the same environment (see there).
"""
import base64
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from wine_run import run_windows

__all__ = ["KeyGeneration", "KeyWidths", "SharedKey", "DllLifetime", "NamedProvider",
           "Wycheproof"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
DLL = Path(os.environ["QARVEX_DLL"])
CLI = Path(os.environ["QARVEX_CLI"])
HOST = Path(os.environ["QARVEX_HOST"])
EXIT_OBSERVER = HOST.parent / "qarvex_exit_observer.dll"
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])
WYCHEPROOF = TEST_DATA.parent / "vectors" / "wycheproof" / "testvectors_v1"

WORK = None
FIXTURE_1024 = None


def setUpModule():
    # Wine sees the scratch folder (TMPDIR) but, under the 32-bit emulation, not the source
    # tree: the fixture is copied there.
    global WORK, FIXTURE_1024
    WORK = Path(tempfile.mkdtemp(prefix="qarvex-wine-crypto-"))
    FIXTURE_1024 = WORK / "signature_leading_zero_1024.pem"
    shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_1024.pem", FIXTURE_1024)


def tearDownModule():
    shutil.rmtree(WORK)


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wine(program, *args, env=None):
    """Runs a Windows program (see wine_run)."""
    return run_windows([*WINE, str(program), *map(str, args)], 600, env=env)


def host(command, *args):
    """The C host with the DLL; arguments that are paths are given their Windows names."""
    return wine(HOST, win(DLL), command, *(win(a) if isinstance(a, Path) else a for a in args))


def openssl(*args, stdin=b""):
    return subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True,
                          check=True).stdout


def folder():
    return Path(tempfile.mkdtemp(dir=WORK))


def generated_pair_works(test, public, private, bits):
    """The files of a generated pair: read by openssl and by Python's cryptography, the halves
    match, the PEM text is byte for byte what openssl writes for the same numbers (which the
    Linux build writes too: see key_export_test), and the DLL encrypts, decrypts, signs and
    verifies with them."""
    public_pem, private_pem = public.read_bytes(), private.read_bytes()
    openssl("rsa", "-check", "-noout", "-in", private)
    test.assertEqual(public_pem, openssl("pkey", "-pubout", "-in", private))
    test.assertEqual(private_pem, openssl("pkey", "-traditional", "-in", private))
    key = serialization.load_pem_private_key(private_pem, None)
    test.assertEqual(key.key_size, bits)
    test.assertEqual(serialization.load_pem_public_key(public_pem).public_numbers(),
                     key.public_key().public_numbers())

    # One host process for the four operations (each Wine start takes seconds under emulation).
    message = b"made under Wine"
    signature = base64.b64encode(key.sign(message, padding.PKCS1v15(), hashes.SHA256()))
    ciphertext = base64.b64encode(key.public_key().encrypt(message, padding.PKCS1v15()))
    lines = ["public " + public_pem.hex(), "encrypt " + message.hex(),
             "check " + message.hex() + " " + signature.decode(),
             "private " + private_pem.hex(), "decrypt " + ciphertext.decode(),
             "sign " + message.hex()]
    script, out = WORK / "pair.script", WORK / "pair.out"
    script.write_text("\n".join(lines) + "\n")
    result = host("script", script, out)
    test.assertEqual(result.returncode, 0, result.stderr)
    answers = out.read_text().split("\n")[:-1]
    test.assertEqual(len(answers), len(lines))
    test.assertEqual(answers[0], "key 1")
    test.assertEqual(key.decrypt(base64.b64decode(answers[1]), padding.PKCS1v15()), message)
    test.assertEqual(answers[2:], ["1", "key 1", message.hex(), signature.decode()])


class KeyGeneration(unittest.TestCase):
    """rsa_GetKey end to end. Wine's provider refuses the private export of an archivable key,
    which Windows allows; the DLL then makes one exportable key in the same ephemeral context."""

    def test_generated_pairs_work_with_peers_and_through_the_dll(self):
        # 1032, 3000 and 4104 bits have an odd byte width: their five prime-related blob
        # fields are half the width rounded up, and their PEM still equals openssl's.
        for requested, bits in ((0, 2048), (1040, 1040), (1032, 1032), (3000, 3000),
                                (4104, 4104)):
            with self.subTest(bits=requested):
                where = folder()
                public, private = where / "pub.pem", where / "priv.pem"
                public.write_bytes(b"old public\n" * 200)
                private.write_bytes(b"old private\n" * 200)
                result = host("getkey", str(requested), public, private)
                self.assertEqual(result.stdout.split(), [b"1"], result.stderr)
                self.assertEqual(sorted(p.name for p in where.iterdir()), ["priv.pem", "pub.pem"])
                generated_pair_works(self, public, private, bits)

    def test_sizes_that_cannot_be_generated_are_refused_before_any_file(self):
        # Sizes in steps of 8 only; 67584 would reach the platform's 16-bit size field as 2048.
        for bits in ("1028", "2052", "496", "16400", "67584", "-1", "100"):
            with self.subTest(bits=bits):
                where = folder()
                public, private = where / "pub.pem", where / "priv.pem"
                public.write_bytes(b"old public\n")
                result = host("getkey", bits, public, private)
                self.assertEqual(result.stdout.split(), [b"0"], result.stderr)
                self.assertEqual([p.name for p in where.iterdir()], ["pub.pem"])
                self.assertEqual(public.read_bytes(), b"old public\n")

    def test_command_line_genkey(self):
        where = folder()
        env = dict(os.environ, WINEPATH=win(DLL.parent))
        result = wine(CLI, "genkey", "--bits", "1024", win(where / "pub.pem"),
                      win(where / "priv.pem"), env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        generated_pair_works(self, where / "pub.pem", where / "priv.pem", 1024)


# openssl's keys of every width (tests/data/keys/widths): moduli of an odd number of bytes
# (1025 to 1032, 2056, 3000 and 4104 bits) and bit lengths that are not whole bytes (2047,
# 3001), which the provider takes with the bit length 8 x the modulus bytes.
WIDTHS = (1025, 1027, 1031, 1032, 2047, 2056, 3000, 3001, 4104)


class KeyWidths(unittest.TestCase):
    def test_every_width_imports_signs_decrypts_and_encrypts_as_openssl_does(self):
        message = b"a key of every width"
        lines, expected = [], []
        keys = {}
        for bits in WIDTHS:
            source = TEST_DATA / "keys" / "widths" / f"rsa{bits}.pem"
            keys[bits] = serialization.load_pem_private_key(source.read_bytes(), None)
            signature = base64.b64encode(openssl("dgst", "-sha256", "-sign", source,
                                                 stdin=message)).decode()
            spki = openssl("pkey", "-pubout", "-in", source)
            public = WORK / f"rsa{bits}.pub.pem"
            public.write_bytes(spki)
            ciphertext = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public,
                                 "-pkeyopt", "rsa_padding_mode:pkcs1", stdin=message)
            for form, pem in (("pkcs1", openssl("pkey", "-traditional", "-in", source)),
                              ("pkcs8", openssl("pkey", "-in", source))):
                case = f"{bits} {form}"
                lines += ["private " + pem.hex(), "sign " + message.hex(),
                          "decrypt " + base64.b64encode(ciphertext).decode(),
                          "encrypt " + message.hex()]
                expected += [(case, "import", "key 1"), (case, "sign", signature),
                             (case, "decrypt", message.hex()), (case, "encrypt", bits)]
        script, out = WORK / "widths.script", WORK / "widths.out"
        script.write_text("\n".join(lines) + "\n")
        result = host("script", script, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        answers = out.read_text().split("\n")[:-1]
        self.assertEqual(len(answers), len(lines))
        wrong = []
        for (case, step, want), got in zip(expected, answers):
            if step == "encrypt":
                # Random padding: openssl decrypts it with the same key.
                ok = got != "-" and keys[want].decrypt(base64.b64decode(got),
                                                       padding.PKCS1v15()) == message
                if not ok:
                    wrong.append((case, step, got))
            elif got != want:
                wrong.append((case, step, want, got))
        self.assertEqual(wrong, [])


class SharedKey(unittest.TestCase):
    def test_one_handle_encrypts_decrypts_signs_and_verifies_on_eight_threads(self):
        # The platform layer lets encryption, decryption and the key-size query take turns on
        # the key; Wine's provider would not show a missing turn, real Windows may.
        result = host("shared-key", FIXTURE_1024, FIXTURE_1024)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"0"])


class DllLifetime(unittest.TestCase):
    def test_free_library_wipes_and_releases_the_retained_texts(self):
        result = host("unload-releases", FIXTURE_1024)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"released"])

    def test_process_exit_leaves_the_retained_texts_alone(self):
        # The observer DLL is detached after qarvex.dll at exit and finds the text untouched:
        # the DLL released nothing with the process ending.
        result = host("exit-keeps", EXIT_OBSERVER, FIXTURE_1024)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"intact"])


class NamedProvider(unittest.TestCase):
    """The DLL names the system's RSA and AES provider; the user's default provider for the
    type, a registry setting, is never asked. Nothing else under test takes the default, so
    the setting can be changed in the shared prefix for the length of this test."""

    USER_DEFAULT = r"HKCU\Software\Microsoft\Cryptography\Provider Type 024"

    def test_a_replaced_user_default_provider_is_not_used(self):
        # A provider of another type in the default's place: a context of type 24 taken from
        # the default would fail, and every call with it.
        result = wine("reg", "add", self.USER_DEFAULT, "/v", "Name", "/d",
                      "Microsoft Base Cryptographic Provider v1.0", "/f")
        self.assertEqual(result.returncode, 0, result.stderr)
        try:
            text, signature = WORK / "named.txt", WORK / "named.sig"
            text.write_bytes(b"named provider")
            result = host("sign", FIXTURE_1024, text, signature)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotEqual(signature.read_bytes(), b"")
            result = host("getkey", "512", WORK / "named.pub.pem", WORK / "named.pem")
            self.assertEqual(result.stdout.split(), [b"1"], result.stderr)
        finally:
            wine("reg", "delete", self.USER_DEFAULT, "/f")


def pem(label, der):
    body = base64.encodebytes(der).replace(b"\n", b"")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return b"-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, b"\n".join(lines), label)


def peer_verifies(spki, message, signature):
    try:
        serialization.load_der_public_key(spki).verify(signature, message, padding.PKCS1v15(),
                                                       hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


class Wycheproof(unittest.TestCase):
    """The Wycheproof PKCS #1 decryption and SHA-256 signature files, run through the DLL in one
    host process per file. Expectations are the Linux build's (tests/interop): a valid
    ciphertext gives its message up to the first zero byte, an invalid one the empty text; a
    signature is accepted exactly when it is valid (an "acceptable" one when a strict verifier
    accepts it). Messages with a zero byte cannot be passed as texts and are skipped."""

    # Wine's provider accepts a signature block that begins 00 02 (encryption padding) in place
    # of 00 01. Its block is otherwise fixed from end to end, so it makes no forgery easier, and
    # Wine offers no raw RSA operation through which the DLL could check the block itself.
    WINE_LENIENCY = {2048: 238, 3072: 239, 4096: 239}

    def run_script(self, lines):
        script, out = WORK / "vectors.script", WORK / "vectors.out"
        script.write_text("\n".join(lines) + "\n")
        result = host("script", script, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        answers = out.read_text().split("\n")[:-1]
        self.assertEqual(len(answers), len(lines))
        return answers

    def test_decryption(self):
        for bits in (2048, 3072, 4096):
            with self.subTest(bits=bits):
                data = json.loads((WYCHEPROOF / f"rsa_pkcs1_{bits}_test.json").read_text())
                lines, expected = [], []
                for group in data["testGroups"]:
                    key = pem(b"PRIVATE KEY", bytes.fromhex(group["privateKeyPkcs8"]))
                    lines.append("private " + key.hex())
                    expected.append((None, "key 1"))
                    for case in group["tests"]:
                        message = bytes.fromhex(case["msg"]).split(b"\0")[0]
                        lines.append("decrypt " + (base64.b64encode(
                            bytes.fromhex(case["ct"])).decode() or "-"))
                        valid = case["result"] == "valid"
                        expected.append((case["tcId"],
                                         message.hex() or "-" if valid else "-"))
                answers = self.run_script(lines)
                wrong = [(tc, want, got) for (tc, want), got in zip(expected, answers)
                         if got != want]
                self.assertEqual(wrong, [])
                self.assertGreater(len(answers), 60)

    def test_signature_verification(self):
        for bits in (2048, 3072, 4096):
            with self.subTest(bits=bits):
                data = json.loads(
                    (WYCHEPROOF / f"rsa_signature_{bits}_sha256_test.json").read_text())
                lines, expected = [], []
                for group in data["testGroups"]:
                    spki = bytes.fromhex(group["publicKeyDer"])
                    lines.append("public " + pem(b"PUBLIC KEY", spki).hex())
                    expected.append((None, "key 1"))
                    for case in group["tests"]:
                        message, signature = bytes.fromhex(case["msg"]), bytes.fromhex(case["sig"])
                        if b"\0" in message:
                            continue
                        lines.append(f"check {message.hex() or '-'} "
                                     f"{base64.b64encode(signature).decode() or '-'}")
                        if case["result"] == "acceptable":
                            valid = peer_verifies(spki, message, signature)
                        else:
                            valid = case["result"] == "valid"
                        expected.append((case["tcId"], "1" if valid else "0"))
                        if case["tcId"] == self.WINE_LENIENCY[bits]:
                            self.assertIn("0002", case["comment"])
                answers = self.run_script(lines)
                wrong = [(tc, want, got) for (tc, want), got in zip(expected, answers)
                         if got != want]
                lenient = [(self.WINE_LENIENCY[bits], "0", "1")]
                self.assertIn(wrong, ([], lenient), "differences from the Linux build")
                self.assertGreater(len(answers), 200)


if __name__ == "__main__":
    unittest.main()
