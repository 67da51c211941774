"""The Windows build of the qarvex command line as it is built: it starts from its own folder
with no search path set, and generates a key pair there.

usage: test_cli_wine.py [unittest arguments]
environment: QARVEX_WINE, QARVEX_CLI, WINEPREFIX, WINEDEBUG
"""
import base64
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from wine_run import run_windows

WINE = os.environ["QARVEX_WINE"]
CLI = Path(os.environ["QARVEX_CLI"])


def win(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def run(*args, cwd):
    # Output through files, a start the wineserver cut short made again (see wine_run).
    env = {k: v for k, v in os.environ.items() if k != "WINEPATH"}
    return run_windows([WINE, str(CLI), *args], 300, env=env, cwd=cwd)


class StartsWhereBuilt(unittest.TestCase):
    def test_version_without_a_search_path(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run("--version", cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.decode(), r"^qarvex \d+\.\d+\.\d+\r?\n$")

    def test_genkey_writes_a_matching_pair(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run("genkey", "--bits", "1024", win(Path(folder, "pub.pem")),
                         win(Path(folder, "priv.pem")), cwd=folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sorted(os.listdir(folder)), ["priv.pem", "pub.pem"])
            public = subprocess.run(["openssl", "pkey", "-pubin", "-in", Path(folder, "pub.pem"),
                                     "-pubout"], capture_output=True, check=True).stdout
            derived = subprocess.run(["openssl", "pkey", "-in", Path(folder, "priv.pem"),
                                      "-pubout"], capture_output=True, check=True).stdout
        self.assertEqual(public, derived)


class GenkeyPaths(unittest.TestCase):
    """Paths that the Windows file write refuses are named before any key is generated: device
    names in any folder, folders, missing folders, one file under two spellings or two links."""

    def test_each_refusal_names_its_cause(self):
        with tempfile.TemporaryDirectory() as folder:
            d = Path(folder)
            (d / "sub").mkdir()
            (d / "one.pem").write_bytes(b"old\n")
            os.link(d / "one.pem", d / "two.pem")
            b = win(d / "b.pem")
            cases = [
                # (public, private, the cause named)
                ("NUL", b, "NUL names the Windows device NUL, not a file"),
                (win(d / "sub" / "com1.pem"), b,
                 win(d / "sub" / "com1.pem") + " names the Windows device com1, not a file"),
                (b, win(d / "sub"), win(d / "sub") + " is a folder, not a file"),
                (win(d / "nowhere" / "pub.pem"), b,
                 "the folder of " + win(d / "nowhere" / "pub.pem") + " does not exist"),
                (b, win(d / "B.PEM"), b + " and " + win(d / "B.PEM") + " name the same file"),
                (win(d / "one.pem"), win(d / "two.pem"),
                 win(d / "one.pem") + " and " + win(d / "two.pem") + " name the same file"),
            ]
            before = sorted(os.listdir(d))
            for public, private, cause in cases:
                with self.subTest(public=public, private=private):
                    result = run("genkey", public, private, cwd=folder)
                    self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                    self.assertEqual(result.stderr.decode().replace("\r\n", "\n"),
                                     f"qarvex genkey: {cause}\n")
            self.assertEqual(sorted(os.listdir(d)), before)



class Convert(unittest.TestCase):
    """convert through the Windows file write: a .NET XML private key, as a Windows program
    writes one, becomes the PEM that openssl writes for the key; an existing file stays."""

    def test_xml_key_becomes_pem_and_no_file_is_replaced(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        n = key.private_numbers()
        fields = [("Modulus", n.public_numbers.n), ("Exponent", n.public_numbers.e),
                  ("P", n.p), ("Q", n.q), ("DP", n.dmp1), ("DQ", n.dmq1), ("InverseQ", n.iqmp),
                  ("D", n.d)]
        xml = "<RSAKeyValue>" + "".join(
            f"<{tag}>{base64.b64encode(v.to_bytes((v.bit_length() + 7) // 8, 'big')).decode()}"
            f"</{tag}>" for tag, v in fields) + "</RSAKeyValue>"
        expected = key.private_bytes(serialization.Encoding.PEM,
                                     serialization.PrivateFormat.TraditionalOpenSSL,
                                     serialization.NoEncryption())
        with tempfile.TemporaryDirectory() as folder:
            d = Path(folder)
            (d / "key.xml").write_text(xml)
            result = run("convert", win(d / "key.xml"), win(d / "out.pem"), cwd=folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual((d / "out.pem").read_bytes(), expected)
            again = run("convert", win(d / "key.xml"), win(d / "out.pem"), cwd=folder)
            self.assertEqual(again.returncode, 1)
            self.assertIn(b"already exists; convert does not replace a file", again.stderr)
            self.assertEqual((d / "out.pem").read_bytes(), expected)
class ConversionHints(unittest.TestCase):
    """inspect's conversion commands on Windows run as written in cmd.exe and in Windows
    PowerShell 5.1: no "&&" (cmd.exe only), no cp (PowerShell only), no empty argument (-N ''
    or -N "", which PowerShell 5.1 drops), no ">" (PowerShell 5.1 writes UTF-16), paths in
    double quotes; each names where its tools come from."""

    OPENSSH = ("(ssh-keygen is part of the OpenSSH client built into Windows 10 (1809) and "
               "later")
    OPENSSL = "openssl is not part of Windows; it comes with Git for Windows (Git Bash)"

    def test_each_form_with_its_command(self):
        with tempfile.TemporaryDirectory() as folder:
            d = Path(folder, "my keys")
            d.mkdir()
            subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-C", "",
                            "-f", d / "id_rsa"], check=True, capture_output=True)
            ssh2 = subprocess.run(["ssh-keygen", "-e", "-f", d / "id_rsa.pub"], check=True,
                                  capture_output=True).stdout
            (d / "id_rsa.ssh2").write_bytes(ssh2)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                            "-keyout", d / "cert.key", "-subj", "/CN=x", "-out", d / "cert.pem"],
                           check=True, capture_output=True)
            w = win(d)
            cases = [
                # (file, the command that inspect gives for it)
                ("id_rsa", f'copy "{w}\\id_rsa" "{w}\\id_rsa.pem", then ssh-keygen -p -m PEM '
                           f'-f "{w}\\id_rsa.pem" and press Enter at both prompts for the new '
                           f'passphrase {self.OPENSSH})'),
                ("id_rsa.pub", f'ssh-keygen -e -m PKCS8 -f "{w}\\id_rsa.pub" | openssl pkey '
                               f'-pubin -out "{w}\\id_rsa.pub.pem" {self.OPENSSH}; '
                               f'{self.OPENSSL}'),
                # Within cmd /c "..." a quoted path would end PowerShell's string early.
                ("id_rsa.ssh2", f'copy "{w}\\id_rsa.ssh2" key.ssh2, then cmd /c "ssh-keygen -i '
                                f'-f key.ssh2 > key.openssh.pub", then ssh-keygen -e -m PKCS8 -f '
                                f'key.openssh.pub | openssl pkey -pubin -out '
                                f'"{w}\\id_rsa.ssh2.pem" {self.OPENSSH}; {self.OPENSSL}'),
                ("cert.pem", f'openssl x509 -in "{w}\\cert.pem" -pubkey -noout -out '
                             f'"{w}\\cert-public.pem" ({self.OPENSSL}'),
            ]
            for name, command in cases:
                with self.subTest(name=name):
                    result = run("inspect", f"{w}\\{name}", cwd=folder)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    out = result.stdout.decode().replace("\r\n", "\n")
                    line = next(l for l in out.splitlines() if l.startswith("imports:"))
                    self.assertIn(command, line)
                    for unix in ("&&", "''", " cp ", "-N "):
                        self.assertNotIn(unix, line)


if __name__ == "__main__":
    unittest.main()
