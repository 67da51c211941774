"""What qarvex.dll's key operations leave behind, under Wine: what the DLL keeps on a key between
calls and how threads share one key (host/key_use_probe.cpp, which looks at the CryptoAPI
objects behind a key handle), and what key pair generation leaves on the caller's stack
(host/stack_probe.cpp). Both run the DLL's core and Windows platform layer. Imported by
test_wine.py, which runs it with the same environment (see there).
"""
import base64
import json
import os
import shlex
import shutil
import tempfile
import unittest
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from wine_run import run_windows

__all__ = ["DecryptionState", "OneKeyThreads", "KeyGenerationStack"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
PROBE = Path(os.environ["QARVEX_HOST"]).parent / "qarvex_key_use_probe.exe"
STACK_PROBE = PROBE.parent / "qarvex_stack_probe.exe"
MACHINE = os.environ.get("QARVEX_MACHINE", "x86_64")
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])
WYCHEPROOF = TEST_DATA.parent / "vectors" / "wycheproof" / "testvectors_v1"

WORK = None


def setUpModule():
    # Wine sees the scratch folder (TMPDIR) but, under the 32-bit emulation, not the source tree.
    global WORK
    WORK = Path(tempfile.mkdtemp(prefix="qarvex-wine-key-use-"))


def tearDownModule():
    shutil.rmtree(WORK)


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def probe(*args, program=PROBE):
    return run_windows([*WINE, str(program), *(win(a) if isinstance(a, Path) else a for a in args)],
                       600)


class DecryptionState(unittest.TestCase):
    """A ciphertext that does not decrypt leaves the key as a good one does: the same CryptoAPI
    key in the same context, nothing acquired or imported again, and the next valid ciphertext
    decrypts. Every invalid ciphertext of the Wycheproof PKCS #1 decryption file of 2048 bits,
    each followed by a valid one."""

    def test_invalid_ciphertexts_leave_the_key_as_it_was(self):
        vectors = json.loads((WYCHEPROOF / "rsa_pkcs1_2048_test.json").read_text())
        group = vectors["testGroups"][0]
        key_pem = group["privateKeyPem"].encode()
        key = serialization.load_pem_private_key(key_pem, None)
        message = b"after-a-bad-one"
        valid = key.public_key().encrypt(message, padding.PKCS1v15())
        lines = ["valid %s %s" % (base64.b64encode(valid).decode(), message.decode())]
        classes = set()
        for test in group["tests"]:
            if test["result"] == "invalid":
                kind = "-".join(test["flags"]) + "-" + str(test["tcId"])
                classes.update(test["flags"])
                ciphertext = base64.b64encode(bytes.fromhex(test["ct"])).decode() or "="
                lines.append("%s %s" % (kind, ciphertext))
        self.assertIn("InvalidPkcs1Padding", classes)
        self.assertIn("InvalidCiphertextFormat", classes)
        (WORK / "key.pem").write_bytes(key_pem)
        (WORK / "ciphertexts.txt").write_text("\n".join(lines) + "\n")
        result = probe("decryption-state", WORK / "key.pem", WORK / "ciphertexts.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"unchanged", str(len(lines) - 1).encode()])


class OneKeyThreads(unittest.TestCase):
    """One key handle on eight threads. While a use of the key that the provider does not allow
    to overlap holds it, signing and verification on other threads go on and a platform
    encryption and decryption wait their turn; then four threads sign and verify and four
    encrypt and decrypt at once, every result checked."""

    def test_signing_runs_beside_any_use_and_encryption_takes_turns(self):
        key = WORK / "one-key.pem"
        shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_1024.pem", key)
        result = probe("one-key", key)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"0"])


class KeyGenerationStack(unittest.TestCase):
    """Key pair generation, each on a fresh thread, leaves no 16 bytes of d, p, q, dP, dQ or qInv
    in either byte order on the thread's stack below the caller's frame. 1024 bits under the
    32-bit emulation, where generating 2048-bit keys takes long."""

    def test_no_private_number_is_left_below_the_caller(self):
        where = WORK / "stack"
        where.mkdir()
        bits = "2048" if MACHINE == "x86_64" else "1024"
        result = probe(bits, "3", where, program=STACK_PROBE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [b"0"])
