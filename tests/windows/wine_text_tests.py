"""Unicode texts through qarvex.dll under Wine, held as UTF-16 strings the way VB6, VBA and
.NET programs hold them, and handed over the two ways of the kit's VB module
(tests/windows/host/text_host.c): as UTF-8 bytes (the ...Utf8 wrappers) and through the ANSI
code page (Declare's ByVal ... As String). The openssl command line, standing for a server,
signs, verifies, encrypts and decrypts the text's UTF-8 bytes. Imported by test_wine.py, which
runs it with the same environment (see there).
"""
import base64
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from wine_run import run_windows

__all__ = ["UnicodeTexts"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
DLL = Path(os.environ["QARVEX_DLL"])
TEXT_HOST = Path(os.environ["QARVEX_HOST"]).parent / "qarvex_text_host.exe"
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])

# Outside every ANSI code page: U+00FC, two CJK ideographs and U+2713.
TEXT = "Z\u00fcrich \u6771\u4eac \u2713"
UTF8 = TEXT.encode("utf-8")


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def utf16(text):
    # surrogatepass: a lone surrogate is written as the string holds it.
    return text.encode("utf-16-le", "surrogatepass")


def openssl(*args, stdin=b"", check=True):
    return subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True,
                          check=check)


class UnicodeTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Wine sees the scratch folder (TMPDIR) but, under the 32-bit emulation, not the source
        # tree: the keys are copied there.
        cls.work = Path(tempfile.mkdtemp(prefix="qarvex-wine-texts-"))
        cls.public = cls.work / "public.pem"
        cls.private = cls.work / "private.pem"
        shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_2048.pub.pem", cls.public)
        shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_2048.pem", cls.private)
        result = cls.run_host("code-page")
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        cls.code_page = int(result.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def run_host(cls, *args):
        return run_windows([*WINE, str(TEXT_HOST), win(DLL), *args], 300)

    def host(self, *calls):
        """Runs the calls, each (mode, command, key file, input bytes[, signature file name]),
        in one process of the host: for each, the bytes of its output file, or for check the 1
        or 0 it printed."""
        args, outs = [], []
        for number, (mode, command, key, data, *signature) in enumerate(calls):
            given = self.work / f"{number}.in"
            given.write_bytes(data)
            out = self.work / (signature[0] if signature else f"{number}.out")
            if not signature:
                out.unlink(missing_ok=True)
                outs.append(out)
            args += [mode, command, win(key), win(given), win(out)]
        result = self.run_host(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        printed = iter(result.stdout.split())
        outputs = iter(outs)
        return [int(next(printed)) if command == "check" else next(outputs).read_bytes()
                for _, command, *_ in calls]

    def openssl_verifies(self, signature_b64, data):
        (self.work / "data.bin").write_bytes(data)
        (self.work / "signature.bin").write_bytes(base64.b64decode(signature_b64))
        return openssl("dgst", "-sha256", "-verify", self.public, "-signature",
                       self.work / "signature.bin", self.work / "data.bin",
                       check=False).returncode == 0

    def openssl_decrypts(self, ciphertext_b64):
        result = openssl("pkeyutl", "-decrypt", "-inkey", self.private,
                         stdin=base64.b64decode(ciphertext_b64), check=False)
        return result.stdout if result.returncode == 0 else None

    def test_a_server_and_the_host_agree_both_ways(self):
        """The UTF-8 path interoperates with openssl over the text's UTF-8 bytes; the ANSI path
        only where the ANSI code page is UTF-8 itself (65001): elsewhere the text loses its
        characters or changes its bytes on the way, in both directions."""
        signature = base64.b64encode(openssl("dgst", "-sha256", "-sign", self.private,
                                             stdin=UTF8).stdout)
        ciphertext = base64.b64encode(openssl("pkeyutl", "-encrypt", "-pubin", "-inkey",
                                              self.public, stdin=UTF8).stdout)
        (self.work / "openssl.sig").write_bytes(signature)
        for mode, expected in (("utf8", True), ("ansi", self.code_page == 65001)):
            made_signature, made_ciphertext, checked, decrypted = self.host(
                (mode, "sign", self.private, utf16(TEXT)),
                (mode, "encrypt", self.public, utf16(TEXT)),
                (mode, "check", self.public, utf16(TEXT), "openssl.sig"),
                (mode, "decrypt", self.private, ciphertext))
            steps = {
                "openssl verifies the host's signature":
                    self.openssl_verifies(made_signature, UTF8),
                "openssl decrypts the host's ciphertext to the UTF-8 bytes":
                    self.openssl_decrypts(made_ciphertext) == UTF8,
                "the host verifies openssl's signature": checked == 1,
                "the host decrypts openssl's ciphertext to its string": decrypted == utf16(TEXT),
            }
            with self.subTest(mode=mode, code_page=self.code_page):
                self.assertEqual(steps, dict.fromkeys(steps, expected))

    def test_strings_utf8_cannot_carry_whole_make_no_call(self):
        # Through the ANSI path the DLL takes the text up to its zero character: a signature of
        # "pay 10" checks for "pay 10\0 000". The UTF-8 path refuses such a string, and half a
        # surrogate pair, with the failure value.
        prefix = base64.b64encode(openssl("dgst", "-sha256", "-sign", self.private,
                                          stdin=b"pay 10").stdout)
        (self.work / "prefix.sig").write_bytes(prefix)
        zero = utf16("pay 10\0 000")
        self.assertEqual(self.host(("ansi", "check", self.public, zero, "prefix.sig"),
                                   ("utf8", "check", self.public, zero, "prefix.sig"),
                                   ("utf8", "sign", self.private, zero),
                                   ("utf8", "sign", self.private, utf16("\ud800"))),
                         [1, 0, b"", b""])

    def test_limit_and_plaintext_that_is_not_utf8(self):
        # 81 ideographs of three UTF-8 bytes and two letters: 245 bytes, the most a 2048-bit
        # key encrypts; one letter more is refused by the DLL.
        longest = "\u6771" * 81 + "ab"
        latin1 = base64.b64encode(openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", self.public,
                                          stdin="caf\u00e9".encode("latin-1")).stdout)
        ciphertext, refused, decrypted = self.host(
            ("utf8", "encrypt", self.public, utf16(longest)),
            ("utf8", "encrypt", self.public, utf16(longest + "c")),
            ("utf8", "decrypt", self.private, latin1))
        self.assertEqual(self.openssl_decrypts(ciphertext), longest.encode("utf-8"))
        self.assertEqual((refused, decrypted), (b"", b""))


if __name__ == "__main__":
    unittest.main()
