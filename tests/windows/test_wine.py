"""qarvex.dll under Wine: the 64-bit DLL under the machine's wine64, the 32-bit one under an
emulated 32-bit Wine (tools/win32/run-tests.sh). Wine's CryptoAPI is an implementation of the
platform written by others: it reads the key blobs, byte orders and lengths that the Windows
platform layer hands it with its own reading of them. The DLL is driven by a C host that loads it
with LoadLibrary and resolves each function by name and by ordinal, and by the Windows build of
the qarvex command line; the openssl command line makes and judges keys, ciphertexts and
signatures both ways.

usage: test_wine.py [unittest arguments]
environment: QARVEX_WINE (the command that runs a Windows program, split as a shell would),
             QARVEX_WINE_SYSTEM (the command that runs a program in the system where that Wine
             runs, when it is not this one),
             QARVEX_MACHINE (i686 or x86_64), QARVEX_DLL, QARVEX_CLI, QARVEX_HOST and
             QARVEX_FILE_PROBE (built for that machine), QARVEX_TEST_DATA, QARVEX_WINDOWS_DATA,
             QARVEX_KIT (the kit's zip), WINEPREFIX, WINEDEBUG
"""
import base64
import math
import os
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

# Key generation, threads on one key, the DLL's lifetime, the Wycheproof run, the text results
# of threads without a lock, and the file write's names, faults and rules: importable by name
# here (test_wine.py KeyGeneration), and run after this module's own classes when all run.
import wine_crypto_tests
import wine_file_tests
import wine_thread_tests
from wine_run import run_windows
from wine_crypto_tests import *  # noqa: F401,F403
from wine_file_tests import *  # noqa: F401,F403
from wine_thread_tests import *  # noqa: F401,F403
# What the DLL keeps on a key between calls, and threads on one key (probe of the core).
import wine_key_use_tests
from wine_key_use_tests import *  # noqa: F401,F403
# Unicode texts as UTF-8 bytes and through the ANSI code page, against openssl.
import wine_text_tests
from wine_text_tests import *  # noqa: F401,F403
# The provider contexts the DLL holds (a host that counts the DLL's own acquisitions).
import wine_context_tests
from wine_context_tests import *  # noqa: F401,F403
# The kit's import library linked by Microsoft-style tools (QARVEX_KIT).
import wine_link_tests
from wine_link_tests import *  # noqa: F401,F403

WINE = shlex.split(os.environ["QARVEX_WINE"])
# What runs a program of the system that Wine runs in; nothing when that is this one.
WINE_SYSTEM = shlex.split(os.environ.get("QARVEX_WINE_SYSTEM", ""))
MACHINE = os.environ.get("QARVEX_MACHINE", "x86_64")
DLL = Path(os.environ["QARVEX_DLL"])
CLI = Path(os.environ["QARVEX_CLI"])
HOST = Path(os.environ["QARVEX_HOST"])
FILE_PROBE = Path(os.environ["QARVEX_FILE_PROBE"])
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])
WINDOWS_DATA = Path(os.environ["QARVEX_WINDOWS_DATA"])


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def wine(program, *args, env=None, timeout=300):
    """Runs a Windows program (see wine_run)."""
    return run_windows([*WINE, str(program), *map(str, args)], timeout, env=env)


def host(command, *paths):
    return wine(HOST, win(DLL), command, *map(win, paths))


def openssl(*args, stdin=b""):
    return subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True,
                          check=True).stdout


def lines(output):
    return output.decode().split()


WORK = Path(tempfile.mkdtemp(prefix="qarvex-wine-"))
KEYS = {}


def make_forms(name, private_pem):
    """The key in every form the library reads, as files: PKCS #1 and PKCS #8 private keys,
    X.509 and PKCS #1 public keys, each also with CR LF line ends and as bare Base64."""
    forms = {"pkcs1": openssl("pkey", "-traditional", stdin=private_pem),
             "pkcs8": openssl("pkey", stdin=private_pem)}
    forms["spki"] = openssl("pkey", "-pubout", stdin=private_pem)
    forms["pkcs1pub"] = openssl("rsa", "-RSAPublicKey_out", stdin=private_pem)
    for form in list(forms):
        forms[form + "_crlf"] = forms[form].replace(b"\n", b"\r\n")
        forms[form + "_bare"] = b"".join(l for l in forms[form].splitlines()
                                         if not l.startswith(b"-----"))
    KEYS[name] = {}
    for form, pem in forms.items():
        path = WORK / f"{name}.{form}.pem"
        path.write_bytes(pem)
        KEYS[name][form] = path
    key = serialization.load_pem_private_key(forms["pkcs8"], None)
    modulus = key.public_key().public_numbers().n
    KEYS[name]["bytes"] = (modulus.bit_length() + 7) // 8


def setUpModule():
    for name, bits, exponent in (("rsa2048", 2048, 65537), ("rsa1024_e3", 1024, 3),
                                 ("rsa2048_other", 2048, 65537)):
        make_forms(name, openssl("genpkey", "-algorithm", "RSA", "-pkeyopt",
                                 f"rsa_keygen_bits:{bits}", "-pkeyopt",
                                 f"rsa_keygen_pubexp:{exponent}"))
    # Its coefficient is shorter than its blob field, which must be padded with zeros at the
    # high end (Wine computes with the CRT numbers, so a slip there shows).
    make_forms("key_short_coefficient_1024",
               (WINDOWS_DATA / "key_short_coefficient_1024.pem").read_bytes())
    make_forms("signature_leading_zero_1024",
               (TEST_DATA / "keys" / "signature_leading_zero_1024.pem").read_bytes())


def tearDownModule():
    shutil.rmtree(WORK)


def scratch(name, content=None):
    path = WORK / name
    if content is not None:
        path.write_bytes(content)
    return path


class Host(unittest.TestCase):
    def test_every_export_resolves_by_name_and_by_ordinal(self):
        # The host looks each name up both ways and stops unless both give the same function.
        result = host("exports")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(lines(result.stdout)), 16)


@unittest.skipUnless(MACHINE == "i686", "the stack check is for 32-bit x86")
class StackCheck(unittest.TestCase):
    """Every other command calls the DLL's functions through the host's stack check; this shows
    that the check can fail."""

    def test_cdecl_function_called_as_stdcall_is_caught(self):
        # The host calls a __stdcall function of its own through the check (it answers 2 + 3),
        # then a cdecl one of two arguments, which leaves them on the stack.
        result = host("stack-selftest")
        self.assertEqual(lines(result.stdout), ["5"], result.stderr)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn(b"CdeclSum left the stack pointer moved by 8 bytes", result.stderr)


class Handles(unittest.TestCase):
    def test_handle_and_retained_result_rules_in_one_process(self):
        result = host("handles", KEYS["rsa2048"]["spki"], KEYS["rsa2048"]["pkcs1"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    def test_eight_threads_import_check_and_free_at_once(self):
        result = host("threads", KEYS["rsa1024_e3"]["spki"], KEYS["rsa1024_e3"]["pkcs8"])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(lines(result.stdout), ["0"])


class KeyImport(unittest.TestCase):
    def test_forms_and_refusals(self):
        cases = [("import-public", form, 1) for form in
                 ("spki", "pkcs1pub", "spki_crlf", "pkcs1pub_crlf", "spki_bare")]
        cases += [("import-private", form, 1) for form in
                  ("pkcs1", "pkcs8", "pkcs1_crlf", "pkcs8_crlf", "pkcs8_bare")]
        cases += [("import-private", "spki", 0), ("import-private", "pkcs1pub", 0)]
        for command, form, expected in cases:
            with self.subTest(command=command, form=form):
                result = host(command, KEYS["rsa2048"][form])
                self.assertEqual(lines(result.stdout), [str(expected)], result.stderr)

    def test_private_numbers_that_do_not_form_the_key_are_refused(self):
        # The coefficient is the last INTEGER of a PKCS #1 key: changing the last byte keeps
        # the structure and breaks the CRT numbers, with which advapi32 would sign wrongly.
        der = bytearray(base64.b64decode(b"".join(
            KEYS["rsa2048"]["pkcs1"].read_bytes().splitlines()[1:-1])))
        der[-1] ^= 1
        pem = scratch("key_wrong_coefficient.pem", b"-----BEGIN RSA PRIVATE KEY-----\n" +
                      base64.encodebytes(bytes(der)) + b"-----END RSA PRIVATE KEY-----\n")
        result = host("import-private", pem)
        self.assertEqual(lines(result.stdout), ["0"], result.stderr)

    def test_one_number_changed(self):
        # advapi32 uses the CRT numbers and never d, and checks none of them: a d that is not
        # e's inverse imported before the DLL checked the numbers itself. Another inverse of e
        # below n is the key's d all the same, and signs as the key does.
        numbers = serialization.load_pem_private_key(
            KEYS["rsa2048"]["pkcs8"].read_bytes(), None).private_numbers()
        p, q, d = numbers.p, numbers.q, numbers.d
        lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
        cases = [("d mod lambda + lambda", dict(d=d % lam + lam), 1),
                 ("d + 2", dict(d=d + 2), 0),
                 ("d + 1", dict(d=d + 1), 0),
                 ("exponent1 + (p - 1)", dict(dp=numbers.dmp1 + p - 1), 0),
                 ("exponent2 + 2", dict(dq=numbers.dmq1 + 2), 0),
                 ("coefficient + p", dict(qinv=numbers.iqmp + p), 0),
                 ("prime1 + 2", dict(p=p + 2), 0)]
        expected = openssl_sign(KEYS["rsa2048"]["pkcs8"], b"text")
        for name, change, imports in cases:
            with self.subTest(change=name):
                values = dict(n=numbers.public_numbers.n, e=numbers.public_numbers.e, d=d, p=p,
                              q=q, dp=numbers.dmp1, dq=numbers.dmq1, qinv=numbers.iqmp)
                values.update(change)
                pem = scratch("key_changed.pem", rsa_private_key_pem(values))
                result = host("import-private", pem)
                self.assertEqual(lines(result.stdout), [str(imports)], result.stderr)
                if imports:
                    out = scratch("changed.b64")
                    result = host("sign", pem, scratch("text.txt", b"text"), out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(base64.b64decode(out.read_bytes()), expected)


def rsa_private_key_pem(values):
    """A PKCS #1 key text of any numbers, written by hand: the peers' key writers refuse
    numbers that do not form a key."""
    def length(n):
        if n < 0x80:
            return bytes([n])
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([0x80 | len(octets)]) + octets

    def integer(v):
        content = v.to_bytes(v.bit_length() // 8 + 1, "big")
        return b"\x02" + length(len(content)) + content

    body = b"".join(integer(values[k]) for k in ("n", "e", "d", "p", "q", "dp", "dq", "qinv"))
    body = integer(0) + body
    der = b"\x30" + length(len(body)) + body
    return (b"-----BEGIN RSA PRIVATE KEY-----\n" + base64.encodebytes(der) +
            b"-----END RSA PRIVATE KEY-----\n")


def openssl_decrypt(private_key, ciphertext_b64):
    return openssl("pkeyutl", "-decrypt", "-inkey", private_key, "-pkeyopt",
                   "rsa_padding_mode:pkcs1", stdin=base64.b64decode(ciphertext_b64))


def openssl_encrypt(public_key, plaintext):
    return base64.b64encode(openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public_key,
                                    "-pkeyopt", "rsa_padding_mode:pkcs1", stdin=plaintext))


def texts_for(k):
    """An empty text and the longest that fits, every non-zero byte value included."""
    longest = bytes((i % 255) + 1 for i in range(k - 11))
    return {"empty": b"", "longest": longest}


class Encryption(unittest.TestCase):
    """rsa_PuEnc under Wine, decrypted by openssl."""

    def test_ciphertexts_decrypt_with_openssl(self):
        cases = [("rsa2048", "spki", "encrypt"), ("rsa2048", "pkcs1pub", "encrypt"),
                 ("rsa2048", "spki_crlf", "encrypt"), ("rsa2048", "pkcs1", "encrypt-private"),
                 ("rsa1024_e3", "spki", "encrypt")]
        for key, form, command in cases:
            k = KEYS[key]["bytes"]
            for label, text in texts_for(k).items():
                with self.subTest(key=key, form=form, text=label):
                    out = scratch("ciphertext.b64")
                    result = host(command, KEYS[key][form], scratch("plain.txt", text), out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    ciphertext = out.read_bytes()
                    self.assertEqual(len(base64.b64decode(ciphertext, validate=True)), k)
                    self.assertEqual(openssl_decrypt(KEYS[key]["pkcs8"], ciphertext), text)

    def test_one_byte_over_the_limit_gives_the_empty_text(self):
        k = KEYS["rsa2048"]["bytes"]
        out = scratch("overlong.b64")
        result = host("encrypt", KEYS["rsa2048"]["spki"], scratch("overlong.txt", b"x" * (k - 10)),
                      out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out.read_bytes(), b"")


class Decryption(unittest.TestCase):
    """openssl's ciphertexts, decrypted by rsa_PiDec under Wine."""

    def decrypt(self, key_file, ciphertext):
        out = scratch("decrypted.txt")
        result = host("decrypt", key_file, scratch("ciphertext.b64", ciphertext), out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out.read_bytes()

    def test_openssl_ciphertexts_decrypt(self):
        cases = [("rsa2048", form) for form in ("pkcs1", "pkcs8", "pkcs1_crlf", "pkcs8_bare")]
        cases += [("rsa1024_e3", "pkcs1"), ("key_short_coefficient_1024", "pkcs8")]
        for key, form in cases:
            for label, text in texts_for(KEYS[key]["bytes"]).items():
                with self.subTest(key=key, form=form, text=label):
                    ciphertext = openssl_encrypt(KEYS[key]["spki"], text)
                    self.assertEqual(self.decrypt(KEYS[key][form], ciphertext), text)

    def test_ciphertext_with_a_leading_zero_byte(self):
        # Its big-endian form starts with 0x00, so a byte-order or length slip shows here.
        public = serialization.load_pem_public_key(KEYS["rsa2048"]["spki"].read_bytes())
        for attempt in range(20000):
            text = b"leading zero %d" % attempt
            ciphertext = public.encrypt(text, padding.PKCS1v15())
            if ciphertext[0] == 0:
                break
        else:
            self.fail("no ciphertext with a leading zero byte found")
        self.assertEqual(self.decrypt(KEYS["rsa2048"]["pkcs1"], base64.b64encode(ciphertext)),
                         text)

    def test_ciphertext_for_another_key_gives_the_empty_text(self):
        ciphertext = openssl_encrypt(KEYS["rsa2048_other"]["spki"], b"not yours")
        self.assertEqual(self.decrypt(KEYS["rsa2048"]["pkcs1"], ciphertext), b"")


def openssl_sign(private_key, text):
    return openssl("dgst", "-sha256", "-sign", private_key, stdin=text)


class Signatures(unittest.TestCase):
    def sign(self, key_file, text):
        out = scratch("signature.b64")
        result = host("sign", key_file, scratch("signed.txt", text), out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return base64.b64decode(out.read_bytes(), validate=True)

    def check(self, key_file, text, signature):
        result = host("check", key_file, scratch("checked.txt", text),
                      scratch("checked.b64", base64.b64encode(signature)))
        self.assertEqual(result.returncode, 0, result.stderr)
        return int(lines(result.stdout)[0])

    def test_signatures_equal_openssl_and_verify_both_ways(self):
        # PKCS #1 v1.5 signatures are deterministic: both sides must produce the same bytes.
        cases = [("rsa2048", "pkcs1"), ("rsa2048", "pkcs8_crlf"), ("rsa1024_e3", "pkcs8"),
                 ("key_short_coefficient_1024", "pkcs1")]
        for key, form in cases:
            for text in (b"", bytes(range(1, 256))):
                with self.subTest(key=key, form=form, length=len(text)):
                    expected = openssl_sign(KEYS[key]["pkcs8"], text)
                    self.assertEqual(self.sign(KEYS[key][form], text), expected)
                    self.assertEqual(self.check(KEYS[key]["spki"], text, expected), 1)

    def test_signature_with_a_leading_zero_byte(self):
        key = "signature_leading_zero_1024"
        private = serialization.load_pem_private_key(KEYS[key]["pkcs8"].read_bytes(), None)
        for i in range(400):
            text = b"message %d" % i
            expected = private.sign(text, padding.PKCS1v15(), hashes.SHA256())
            if expected[0] == 0:
                break
        else:
            self.fail("the fixture gives no signature with a leading zero byte")
        self.assertEqual(self.sign(KEYS[key]["pkcs1"], text), expected)
        self.assertEqual(self.check(KEYS[key]["spki"], text, expected), 1)

    def test_wrong_signatures_are_refused(self):
        text = b"signed text"
        good = openssl_sign(KEYS["rsa2048"]["pkcs8"], text)
        flipped = bytes([good[0] ^ 1]) + good[1:]
        cases = [("changed text", b"signed texT", good), ("changed signature", text, flipped),
                 ("other key", text, openssl_sign(KEYS["rsa2048_other"]["pkcs8"], text)),
                 ("empty signature", text, b"")]
        for label, checked, signature in cases:
            with self.subTest(label):
                self.assertEqual(self.check(KEYS["rsa2048"]["spki"], checked, signature), 0)


class UserProfile(unittest.TestCase):
    """Contexts are verification contexts: no key container of the user's profile is opened,
    created or replaced. Wine keeps a non-verification context's keys under a subkey named for
    the container (the user's name for the default one) of the key below."""

    CONTAINERS = r"HKCU\Software\Wine\Crypto\RSA"

    def containers(self):
        result = wine("reg", "query", self.CONTAINERS, "/s")
        prefix = "HKEY_CURRENT_USER\\Software\\Wine\\Crypto\\RSA\\"
        return [line for line in result.stdout.decode().splitlines() if line.startswith(prefix)]

    def test_import_signing_and_generation_leave_no_container(self):
        wine("reg", "delete", self.CONTAINERS, "/f")
        folder = Path(tempfile.mkdtemp(dir=WORK))
        for command, *paths in (("sign", KEYS["rsa2048"]["pkcs1"], scratch("profile.txt", b"x"),
                                 scratch("profile.b64")),
                                ("encrypt", KEYS["rsa2048"]["spki"], scratch("profile.txt"),
                                 scratch("profile.b64")),
                                ("getkey", "1024", folder / "pub.pem", folder / "priv.pem")):
            with self.subTest(command):
                result = wine(HOST, win(DLL), command,
                              *(p if isinstance(p, str) else win(p) for p in paths))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.containers(), [])


class CommandLine(unittest.TestCase):
    """The Windows build of the qarvex command line, which loads qarvex.dll like any host."""

    env = dict(os.environ, WINEPATH=win(DLL.parent))

    def cli(self, *args):
        return wine(CLI, *args, env=self.env)

    def test_operations_against_openssl(self):
        keys = KEYS["rsa2048"]
        text = b"over the command line"

        result = self.cli("encrypt", win(keys["spki_crlf"]), text.decode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(openssl_decrypt(keys["pkcs8"], result.stdout.strip()), text)

        ciphertext = openssl_encrypt(keys["spki"], text).decode()
        result = self.cli("decrypt", win(keys["pkcs1_crlf"]), ciphertext)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.rstrip(b"\r\n"), text)

        result = self.cli("sign", win(keys["pkcs8"]), text.decode())
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = openssl_sign(keys["pkcs8"], text)
        self.assertEqual(base64.b64decode(result.stdout.strip()), expected)

        signature = base64.b64encode(expected).decode()
        self.assertEqual(self.cli("verify", win(keys["spki"]), text.decode(),
                                  signature).returncode, 0)
        self.assertEqual(self.cli("verify", win(keys["spki"]), "other text",
                                  signature).returncode, 1)


class FileWrite(unittest.TestCase):
    """The platform layer's file write (CreateFileA, MoveFileExA) on Wine's file system."""

    def write(self, path, access, content):
        return wine(FILE_PROBE, win(path), access, win(scratch("content.bin", content)))

    def test_creates_and_replaces_whole_content(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        target = folder / "key.pem"
        for label, access, content in (("new", "shared", b"first content\n" * 40),
                                       ("shorter", "shared", b"second\n"),
                                       ("owner only", "owner", b"-----BEGIN X-----\n"),
                                       ("empty", "owner", b"")):
            with self.subTest(label):
                result = self.write(target, access, content)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(target.read_bytes(), content)
                self.assertEqual([p.name for p in folder.iterdir()], ["key.pem"],
                                 "a temporary file was left behind")

    def test_owner_only_file_is_closed_to_others(self):
        # Wine maps the file's access list to Linux permissions; the owner-only list must leave
        # nothing for other users.
        target = Path(tempfile.mkdtemp(dir=WORK)) / "private.pem"
        result = self.write(target, "owner", b"secret\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(target.stat().st_mode) & 0o007, 0)

    def test_failures_touch_nothing(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        (folder / "a folder").mkdir()
        for label, target in (("missing folder", folder / "missing" / "key.pem"),
                              ("target is a folder", folder / "a folder")):
            with self.subTest(label):
                result = self.write(target, "shared", b"content\n")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual([p.name for p in folder.iterdir()], ["a folder"])
                self.assertEqual(list((folder / "a folder").iterdir()), [])


class FilePair(unittest.TestCase):
    """Key generation's write of two files, both or neither, and the paths it refuses, run
    through the file probe."""

    def pair(self, public, private):
        return wine(FILE_PROBE, "pair", win(public), win(private),
                    win(scratch("public.bin", b"new public\n")),
                    win(scratch("private.bin", b"new private\n")))

    def folder_with_old_files(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        (folder / "pub.pem").write_bytes(b"old public\n")
        (folder / "priv.pem").write_bytes(b"old private\n")
        (folder / "a folder").mkdir()
        return folder

    @staticmethod
    def snapshot(folder):
        """Every entry with its inode and, for a file, its bytes and permissions."""
        return {str(p.relative_to(folder)): (p.stat().st_ino, p.stat().st_mode,
                                             p.read_bytes() if p.is_file() else None)
                for p in folder.rglob("*")}

    def test_both_files_are_written(self):
        folder = self.folder_with_old_files()
        result = self.pair(folder / "pub.pem", folder / "priv.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((folder / "pub.pem").read_bytes(), b"new public\n")
        self.assertEqual((folder / "priv.pem").read_bytes(), b"new private\n")
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["a folder", "priv.pem", "pub.pem"])

    def test_links_are_followed_and_stay_links(self):
        folder = self.folder_with_old_files()
        (folder / "keys").mkdir()
        (folder / "pub.pem").rename(folder / "keys" / "pub.pem")
        (folder / "pub.pem").symlink_to(Path("keys") / "pub.pem")
        result = self.pair(folder / "pub.pem", folder / "priv.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((folder / "pub.pem").is_symlink())
        self.assertEqual((folder / "keys" / "pub.pem").read_bytes(), b"new public\n")
        self.assertEqual(sorted(p.name for p in (folder / "keys").iterdir()), ["pub.pem"])

    def test_a_failure_on_either_side_leaves_both_paths_as_they_were(self):
        cases = [("public folder missing", "missing/pub.pem", "priv.pem"),
                 ("private folder missing", "pub.pem", "missing/priv.pem"),
                 ("public path is a folder", "a folder", "priv.pem"),
                 ("private path is a folder", "pub.pem", "a folder"),
                 ("both paths name the same file", "pub.pem", "PUB.pem")]
        cases += [(f"public path is the device {name}", name, "priv.pem")
                  for name in ("NUL", "con.pem")]
        cases += [(f"private path is the device {name}", "pub.pem", name)
                  for name in ("NUL", "nul.pem", "CON", "aux.key", "PRN", "COM1", "com9.txt",
                               "LPT1", "lpt3.pem")]
        for label, public, private in cases:
            with self.subTest(label):
                folder = self.folder_with_old_files()
                before = self.snapshot(folder)
                result = self.pair(folder / public, folder / private)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(self.snapshot(folder), before)

    def test_two_names_of_one_file_are_refused(self):
        # Hard links: one file, whatever the names; writing the pair would split them.
        folder = self.folder_with_old_files()
        os.link(folder / "pub.pem", folder / "other.pem")
        before = self.snapshot(folder)
        result = self.pair(folder / "pub.pem", folder / "other.pem")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.snapshot(folder), before)


def pair_contents():
    return (win(scratch("public.bin", b"new public\n")),
            win(scratch("private.bin", b"new private\n")))


class HeldFiles(unittest.TestCase):
    """A target held open without delete sharing, as a scanner, indexer or editor holds it:
    Wine, like Windows, refuses to rename over such a file or to delete it."""

    def held(self, which, release, public, private):
        return wine(FILE_PROBE, "held", which, release, win(public), win(private),
                    *pair_contents())

    def folder_with_old_files(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        (folder / "pub.pem").write_bytes(b"old public\n")
        (folder / "priv.pem").write_bytes(b"old private\n")
        return folder

    def test_a_moment_is_waited_out(self):
        for which in ("public", "private"):
            with self.subTest(which):
                folder = self.folder_with_old_files()
                result = self.held(which, "300", folder / "pub.pem", folder / "priv.pem")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((folder / "pub.pem").read_bytes(), b"new public\n")
                self.assertEqual((folder / "priv.pem").read_bytes(), b"new private\n")
                self.assertEqual(sorted(p.name for p in folder.iterdir()),
                                 ["priv.pem", "pub.pem"])

    def test_held_for_the_whole_call_changes_nothing(self):
        # In two folders, so that a file left beside either target shows.
        for which in ("public", "private"):
            with self.subTest(which):
                public_folder = self.folder_with_old_files()
                private_folder = self.folder_with_old_files()
                before = (FilePair.snapshot(public_folder), FilePair.snapshot(private_folder))
                result = self.held(which, "call", public_folder / "pub.pem",
                                   private_folder / "priv.pem")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual((FilePair.snapshot(public_folder),
                                  FilePair.snapshot(private_folder)), before)


def japanese_environment():
    """The environment of a Wine whose ANSI code page is 932: LANG=ja_JP.UTF-8, with the locale
    compiled into the scratch folder (LOCPATH) when the system that Wine runs in has not got it
    (the emulated 32-bit system has locales of its own, whatever this one has). None when it
    cannot be made (no localedef or no locale sources: the locales package)."""
    listed = subprocess.run([*WINE_SYSTEM, "locale", "-a"], capture_output=True,
                            text=True).stdout.split()
    env = dict(os.environ, LANG="ja_JP.UTF-8")
    env.pop("LC_ALL", None)
    if "ja_JP.utf8" in listed:
        return env
    target = WORK / "locales" / "ja_JP.UTF-8"
    if not target.exists():
        target.parent.mkdir(exist_ok=True)
        try:
            made = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", str(target)],
                                  capture_output=True)
        except FileNotFoundError:
            return None
        if made.returncode not in (0, 1) or not (target / "LC_CTYPE").exists():
            return None
    env["LOCPATH"] = str(target.parent)
    return env


class AnsiPaths(unittest.TestCase):
    """Paths as hosts pass them: bytes in the ANSI code page. In code page 932 the second byte of
    many characters is 0x5C, the backslash: U+8868 is the bytes 0x95 0x5C, and a name that ends
    with it must not read as a folder."""

    def pair_into(self, folder, private_name, env=None):
        return wine(FILE_PROBE, "pair", win(folder / "pub.pem"), win(folder / private_name),
                    *pair_contents(), env=env)

    def assert_pair_alone(self, folder, private_name):
        self.assertEqual((folder / "pub.pem").read_bytes(), b"new public\n")
        self.assertEqual((folder / private_name).read_bytes(), b"new private\n")
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         sorted(["pub.pem", private_name]))

    def test_double_byte_characters_in_code_page_932(self):
        env = japanese_environment()
        if env is None:
            self.skipTest("no ja_JP.UTF-8 locale and none can be made (localedef and the "
                          "locales package)")
        result = wine(FILE_PROBE, "code-page", env=env)
        self.assertEqual(lines(result.stdout), ["932"], result.stderr)
        parent = Path(tempfile.mkdtemp(dir=WORK))
        for folder_name, private_name in (("\u8868", "priv.pem"),
                                          ("\u8868\u8868 keys", "\u8868.pem"),
                                          ("\u30bd\u30d5\u30c8", "\u9375\u8868")):
            with self.subTest(folder_name):
                folder = parent / folder_name
                folder.mkdir()
                (folder / "pub.pem").write_bytes(b"old public\n")
                result = self.pair_into(folder, private_name, env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_pair_alone(folder, private_name)
                self.assertEqual([p.name for p in parent.iterdir() if p.is_file()], [])

    def test_link_into_a_folder_named_outside_the_code_page(self):
        # The file behind the link is found by its final path, whose folder name (U+00E9)
        # code page 932 cannot write.
        env = japanese_environment()
        if env is None:
            self.skipTest("no ja_JP.UTF-8 locale and none can be made (localedef and the "
                          "locales package)")
        parent = Path(tempfile.mkdtemp(dir=WORK))
        (parent / "caf\u00e9").mkdir()
        (parent / "caf\u00e9" / "pub.pem").write_bytes(b"old public\n")
        (parent / "keys").mkdir()
        (parent / "keys" / "pub.pem").symlink_to(Path("..") / "caf\u00e9" / "pub.pem")
        # win() resolves links: the link's own name is written out here.
        result = wine(FILE_PROBE, "pair", win(parent / "keys") + "\\pub.pem",
                      win(parent / "keys" / "priv.pem"), *pair_contents(), env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((parent / "keys" / "pub.pem").is_symlink())
        self.assertEqual((parent / "caf\u00e9" / "pub.pem").read_bytes(), b"new public\n")
        self.assertEqual((parent / "keys" / "priv.pem").read_bytes(), b"new private\n")
        self.assertEqual(sorted(p.name for p in (parent / "caf\u00e9").iterdir()), ["pub.pem"])

    def test_path_longer_than_max_path(self):
        folder = Path(tempfile.mkdtemp(dir=WORK)) / ("k" * 200) / ("e" * 100)
        folder.mkdir(parents=True)
        self.assertGreater(len(win(folder / "pub.pem")), 260)
        (folder / "priv.pem").write_bytes(b"old private\n")
        result = self.pair_into(folder, "priv.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_pair_alone(folder, "priv.pem")


class Impersonation(unittest.TestCase):
    """A host thread that impersonates (ImpersonateSelf: a token of its own for the same user,
    as far as Wine follows it) writes the pair: the owner-only list is built from the thread's
    token."""

    def test_pair_from_an_impersonating_thread(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        (folder / "priv.pem").write_bytes(b"old private\n")
        result = wine(FILE_PROBE, "impersonating", win(folder / "pub.pem"),
                      win(folder / "priv.pem"), *pair_contents())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(lines(result.stdout), ["impersonating"])
        self.assertEqual((folder / "priv.pem").read_bytes(), b"new private\n")
        self.assertEqual(stat.S_IMODE((folder / "priv.pem").stat().st_mode) & 0o007, 0)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["priv.pem", "pub.pem"])


class ConcurrentPairs(unittest.TestCase):
    """Two writers of one pair of paths at once, round after round (qarvex_pair_race): after
    every round the files must be one call's pair of that round, and every call succeeds."""

    RACE = FILE_PROBE.parent / "qarvex_pair_race.exe"
    ROUNDS = "300"
    # Only against a writer that never comes: the emulated 32-bit Wine is many times slower.
    TIMEOUT = 3600

    def assert_clean_race(self, results, folder):
        for result in results:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(lines(result.stdout),
                             ["rounds", self.ROUNDS, "failures", "0", "mismatches", "0"])
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["priv.pem", "pub.pem"])

    def test_two_threads(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        result = wine(self.RACE, win(folder / "pub.pem"), win(folder / "priv.pem"), self.ROUNDS,
                      f"qarvex-race-{os.getpid()}-threads", "threads", timeout=self.TIMEOUT)
        self.assert_clean_race([result], folder)

    def test_two_processes_with_two_spellings_of_the_paths(self):
        folder = Path(tempfile.mkdtemp(dir=WORK))
        (folder / "pub.pem").write_bytes(b"old public\n")
        (folder / "priv.pem").write_bytes(b"old private\n")
        name = f"qarvex-race-{os.getpid()}-processes"
        spellings = {"0": (win(folder / "pub.pem"), win(folder / "priv.pem")),
                     "1": (win(folder) + "\\.\\PUB.PEM", win(folder) + "\\Priv.Pem")}
        with ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(wine, self.RACE, *paths, self.ROUNDS, name, writer,
                                timeout=self.TIMEOUT)
                    for writer, paths in spellings.items()]
            results = [run.result() for run in runs]
        self.assert_clean_race(results, folder)


def load_tests(loader, tests, pattern):
    """This module's classes, then those of wine_crypto_tests and of wine_key_use_tests:
    unittest sets a module up again each time the next class comes from another module, and
    this module's keys are made once."""
    own = [value for value in globals().values() if isinstance(value, type) and
           issubclass(value, unittest.TestCase) and value.__module__ == __name__]
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                               for case in sorted(own, key=lambda case: case.__name__))
    suite.addTests(loader.loadTestsFromModule(wine_crypto_tests))
    suite.addTests(loader.loadTestsFromModule(wine_file_tests))
    suite.addTests(loader.loadTestsFromModule(wine_key_use_tests))
    suite.addTests(loader.loadTestsFromModule(wine_thread_tests))
    suite.addTests(loader.loadTestsFromModule(wine_text_tests))
    return suite


if __name__ == "__main__":
    unittest.main()
