"""The qarvex command line as people type it at a terminal and as scripts chain it: pasted
Base64, exact output for pipes, options, key sizes, files that are not RSA keys, and errors
that name their cause. Peers (openssl, ssh-keygen) make the foreign files at test time."""
import base64
import os
import pty
import re
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import (KEYS, QARVEX, QARVEX_ENV, QUICK_BITS, Workspace, openssl, run,
                      signs_encrypts_and_generates_at)


def at_terminal(*args, typed):
    """Runs qarvex with a pseudo-terminal as standard input and types into it."""
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([QARVEX, *map(str, args)], stdin=terminal,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=QARVEX_ENV)
        os.write(controller, typed)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        os.close(terminal)
        os.close(controller)
    return process.returncode, stdout, stderr


def shell(script, cwd, base=QARVEX_ENV, **variables):
    """A shell script as a user writes one, with $Q the command line; `base` is its
    environment (os.environ for a peer's commands: they keep the system's configuration)."""
    env = dict(base, Q=QARVEX, **{k: str(v) for k, v in variables.items()})
    return subprocess.run(["/bin/sh", "-c", script], cwd=cwd, env=env, capture_output=True,
                          timeout=600)


def wrapped(text, width):
    return b"\n".join(text[i:i + width] for i in range(0, len(text), width)) + b"\n"


class TerminalPaste(Workspace):
    """Wrapped Base64 pasted at a terminal is read whole; Ctrl-D alone is no input."""

    def test_wrapped_ciphertext_and_signature(self):
        ciphertext = run("encrypt", self.pub, "pasted text", check=0).stdout.strip()
        signature = run("sign", self.priv, "pasted text", check=0).stdout.strip()
        for width in (64, 76):
            for end, name in ((b"\n", "an empty line"), (b"\x04", "Ctrl-D")):
                with self.subTest(width=width, end=name):
                    status, out, err = at_terminal("decrypt", self.priv,
                                                   typed=wrapped(ciphertext, width) + end)
                    self.assertEqual((status, out), (0, b"pasted text\n"), err)
                    self.assertIn(b"paste the ciphertext", err)
                    status, out, err = at_terminal("verify", self.pub, "pasted text", "-",
                                                   typed=wrapped(signature, width) + end)
                    self.assertEqual((status, out), (0, b"valid\n"), err)
                    self.assertIn(b"paste the signature", err)

    def test_ctrl_d_on_an_empty_line_is_no_input(self):
        # verify could not check anything: exit 2, as for every check it cannot make.
        for args, what, status in ((["decrypt", self.priv], b"no ciphertext was entered", 1),
                                   (["verify", self.pub, "text", "-"], b"no signature was entered",
                                    2),
                                   (["sign", self.priv], b"no text was entered", 1),
                                   (["inspect", "-"], b"no key was entered", 1)):
            with self.subTest(args=args[0]):
                code, out, err = at_terminal(*args, typed=b"\x04")
                self.assertEqual((code, out), (status, b""), err)
                self.assertIn(what, err)

    def test_a_key_pasted_at_a_terminal_ends_at_its_end_line(self):
        status, out, err = at_terminal("inspect", "-", typed=self.pub.read_bytes())
        self.assertEqual(status, 0, err)
        self.assertIn(b"imports:         yes", out)

    def test_piped_base64_is_still_taken_byte_for_byte(self):
        # No prompt for a pipe, and wrapped Base64 in a pipe is taken as before.
        ciphertext = run("encrypt", self.pub, "piped", check=0).stdout.strip()
        result = run("decrypt", self.priv, stdin=wrapped(ciphertext, 76), check=0)
        self.assertEqual((result.stdout, result.stderr), (b"piped\n", b""))


class Chaining(Workspace):
    """Round trips in scripts: exact bytes out with -n, values from files, "-" for stdin."""

    def test_encrypt_pipe_decrypt(self):
        result = shell('printf "pay 100\\n" | "$Q" encrypt "$PUB" | "$Q" decrypt -n "$PRIV"',
                       self.dir, PUB=self.pub, PRIV=self.priv)
        self.assertEqual(result.stdout, b"pay 100\n", result.stderr)

    def test_decrypt_pipe_verify(self):
        script = ('c=$("$Q" encrypt "$PUB" "pay 100"); s=$("$Q" sign "$PRIV" "pay 100"); '
                  '"$Q" decrypt %s "$PRIV" "$c" | "$Q" verify "$PUB" - "$s"')
        result = shell(script % "-n", self.dir, PUB=self.pub, PRIV=self.priv)
        self.assertEqual((result.returncode, result.stdout), (0, b"valid\n"), result.stderr)
        # Without -n the newline is part of the piped text, which was not what was signed.
        result = shell(script % "", self.dir, PUB=self.pub, PRIV=self.priv)
        self.assertEqual((result.returncode, result.stdout), (1, b"invalid\n"), result.stderr)

    def test_sign_then_verify_with_files(self):
        message = b"line one\nline two\n\x01\xff"
        (self.dir / "msg.bin").write_bytes(message)
        result = shell('"$Q" sign -n --in msg.bin "$PRIV" > msg.sig && '
                       '"$Q" verify --in msg.bin --sig msg.sig "$PUB" && '
                       'printf "other" | "$Q" verify --sig msg.sig "$PUB" -',
                       self.dir, PUB=self.pub, PRIV=self.priv)
        self.assertEqual(result.stdout, b"valid\ninvalid\n", result.stderr)
        self.assertEqual(result.returncode, 1)
        signature = base64.b64decode((self.dir / "msg.sig").read_bytes())
        (self.dir / "msg.raw").write_bytes(signature)
        openssl("dgst", "-sha256", "-verify", self.pub, "-signature", self.dir / "msg.raw",
                stdin=message)

    def test_values_from_files_and_standard_input(self):
        d = self.dir
        (d / "text.txt").write_bytes(b"from a file\n")
        ciphertext = run("encrypt", "--in", d / "text.txt", self.pub, check=0).stdout
        (d / "wrapped.b64").write_bytes(wrapped(ciphertext.strip(), 64))
        cases = [
            # (arguments, standard input, exact standard output)
            (["decrypt", "-n", "--in", d / "wrapped.b64", self.priv], b"", b"from a file\n"),
            (["decrypt", "--in=-", "-n", self.priv], ciphertext, b"from a file\n"),
            (["decrypt", "-n", "-", ciphertext.strip()], self.priv.read_bytes(),
             b"from a file\n"),
            (["decrypt", "-ni", d / "wrapped.b64", self.priv], b"", b"from a file\n"),
        ]
        for args, stdin, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=stdin, check=0).stdout, expected)
        signature = run("sign", "-", "text", stdin=self.priv.read_bytes(), check=0).stdout
        self.assertEqual(run("verify", self.pub, "text", signature.strip(), check=0).stdout,
                         b"valid\n")
        self.assertIn(b"imports:         yes",
                      run("inspect", "-", stdin=self.pub.read_bytes(), check=0).stdout)

    def test_one_value_from_standard_input(self):
        for args in (["encrypt", "-", "-"], ["encrypt", "-"], ["sign", "--in", "-", "-"],
                     ["verify", "--in", "-", self.pub, "-"], ["decrypt", "-i", "-", "-"]):
            with self.subTest(args=args):
                result = run(*args, stdin=self.priv.read_bytes())
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"only one value can come from standard input", result.stderr)

    def test_no_newline_option_is_in_the_help(self):
        for command in ("encrypt", "decrypt", "sign"):
            with self.subTest(command=command):
                self.assertIn(b"-n, --no-newline", run(command, "--help", check=0).stdout)


class VerifyPromises(Workspace):
    """verify as its documents describe it: a TEXT or SIGNATURE left out comes from standard
    input, and the exit status tells an invalid signature (1) from a check that could not be
    made (2)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        (cls.dir / "hi.txt").write_bytes(b"hi")
        cls.sig = run("sign", "-n", cls.priv, "hi", check=0).stdout
        (cls.dir / "hi.sig").write_bytes(cls.sig)

    def test_left_out_values_come_from_standard_input(self):
        text, sig = self.dir / "hi.txt", self.dir / "hi.sig"
        cases = [
            # (arguments, standard input, exit status: 0 valid, 1 invalid)
            (["-s", sig, self.pub], b"hi", 0),
            (["-s", sig, self.pub], b"hi\n", 1),  # piped bytes are the text, newline and all
            (["--sig", sig, self.pub, "-"], b"hi", 0),
            (["-s", "-", self.pub, "hi"], self.sig, 0),
            (["-i", text, self.pub], self.sig, 0),
            (["-i", text, self.pub, "-"], self.sig, 0),
            ([self.pub, "hi"], self.sig, 0),
            ([self.pub, "hi"], b"\n".join([self.sig[:100], self.sig[100:]]), 0),
            ([self.pub, "hi", "-"], self.sig, 0),
            ([self.pub, "-", self.sig], b"hi", 0),
            ([self.pub, "ho"], self.sig, 1),
            (["-i", text, "-s", sig, self.pub], b"ignored", 0),
        ]
        for args, stdin, status in cases:
            with self.subTest(args=args, stdin=stdin[:8]):
                result = run("verify", *args, stdin=stdin)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (status, [b"valid\n", b"invalid\n"][status], b""))
        # The form the manual page shows, through a shell.
        result = subprocess.run(["/bin/sh", "-c", 'printf hi | "$Q" verify -s hi.sig "$PUB"'],
                                cwd=self.dir, env=dict(QARVEX_ENV, Q=QARVEX, PUB=str(self.pub)),
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, b"valid\n"), result.stderr)

    def test_unchecked_signatures_exit_2(self):
        d = self.dir
        (d / "garbage.pem").write_bytes(b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
        sig = self.sig.decode()
        cases = [
            # (arguments, standard input, part of the one line on stderr)
            ([d / "missing.pem", "hi", sig], b"", "cannot read"),
            ([d / "garbage.pem", "hi", sig], b"", "does not hold a usable public key"),
            ([d, "hi", sig], b"", "cannot read"),
            ([self.pub, "-", sig], b"h\0i", "holds a zero byte at offset 1"),
            ([self.pub, "hi"], b"", "the signature is empty"),
            ([self.pub, "hi", sig[:-4]], b"", "the signature is 255 bytes"),
            ([self.pub, "hi", "!" + sig], b"", "the signature is not Base64"),
            (["-s", d / "missing.sig", self.pub, "hi"], b"", "cannot read"),
            (["-i", d / "missing.txt", self.pub, sig], b"", "cannot read"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=[str(a)[:30] for a in args]):
                result = run("verify", *args, stdin=stdin)
                self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stderr.count(b"\n"), 1)
                # Not wrong usage: no pointer to the help.
                self.assertNotIn(b"--help", result.stderr)
        for args in ([self.pub], [self.pub, "hi", sig, "extra"], ["-s", "-", self.pub, "-"]):
            with self.subTest(args=args):
                result = run("verify", *args, stdin=self.sig)
                self.assertEqual((result.returncode, result.stdout), (2, b""), result.stderr)
                self.assertIn(b"(see 'qarvex verify --help')", result.stderr)

    def test_encrypt_refuses_an_empty_text(self):
        (self.dir / "empty.txt").write_bytes(b"")
        for args in ([self.pub, ""], [self.pub], ["-i", self.dir / "empty.txt", self.pub],
                     [self.pub, "-"]):
            with self.subTest(args=args):
                result = run("encrypt", *args, stdin=b"")
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr, b"qarvex encrypt: the text is empty: its "
                                 b"decryption could not be told from a failed one\n")
        # One byte is a text like any other.
        ciphertext = run("encrypt", self.pub, "x", check=0).stdout
        self.assertEqual(run("decrypt", self.priv, stdin=ciphertext, check=0).stdout, b"x\n")


class Options(Workspace):
    """The same parsing for every command: short and long forms, anywhere, "--" ends them."""

    def test_unknown_options_are_usage_errors_for_every_command(self):
        for command in ("genkey", "encrypt", "decrypt", "sign", "verify", "inspect"):
            for option in ("-x", "--frobnicate", "--frobnicate=1"):
                with self.subTest(command=command, option=option):
                    result = run(command, option, self.pub, self.priv, cwd=self.dir)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertRegex(result.stderr.decode(),
                                     rf"^qarvex {command}: unknown option "
                                     rf"{re.escape(option.split('=')[0])} "
                                     rf"\(see 'qarvex {command} --help'\)\n$")
        self.assertFalse((self.dir / "-x").exists())
        self.assertEqual(run("-x").returncode, 2)

    def test_forms_and_places(self):
        d = self.dir
        n = str(QUICK_BITS)
        for args in (["-b", n, "a.pem", "b.pem"], ["-b" + n, "a.pem", "b.pem"],
                     ["--bits=" + n, "a.pem", "b.pem"], ["a.pem", "--bits", n, "b.pem"],
                     ["a.pem", "b.pem", "-b", n]):
            with self.subTest(args=args):
                result = run("genkey", *args, cwd=d)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"modulus:         {n} bits",
                              run("inspect", d / "a.pem").stdout.decode())
                (d / "a.pem").unlink()
                (d / "b.pem").unlink()

    def test_values_and_double_dash(self):
        signature = run("sign", self.priv, "--", "-x", check=0).stdout.strip()
        self.assertEqual(run("verify", self.pub, "--", "-x", signature).stdout, b"valid\n")
        self.assertEqual(run("encrypt", self.pub, "--", "--help").returncode, 0)
        cases = [
            (["genkey", "a.pem", "b.pem", "--bits"], "--bits needs a value (N)"),
            (["genkey", "a.pem", "b.pem", "-b"], "-b needs a value (N)"),
            (["encrypt", "--no-newline=yes", self.pub, "x"], "--no-newline takes no value"),
            (["sign", self.priv, "-5"], "unknown option -5"),
            (["verify", "-hx", self.pub, "t", "s"], "unknown option -x (in -hx)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr.decode())
        self.assertTrue(run("verify", "-h", check=0).stdout.startswith(b"usage: qarvex verify"))


    def test_manual_page_matches_the_help(self):
        page = (Path(__file__).resolve().parents[2] / "cli" / "qarvex.1").read_text()
        plain = page.replace("\\-", "-")
        for command in ("genkey", "encrypt", "decrypt", "sign", "verify", "inspect"):
            with self.subTest(command=command):
                self.assertIn(f".B qarvex {command}\n", plain)
                described = run(command, "--help", check=0).stdout.decode()
                for short, long in re.findall(r"^  (?:(-\w), |    )(--[\w-]+)", described, re.M):
                    entry = f'.BR {short} ", " {long}' if short else f".B {long}\n"
                    self.assertTrue(entry in plain, f"{entry} is not in qarvex.1")


class KeySizes(unittest.TestCase):
    """Sizes are checked before generating, stated plainly, and weak ones warned about."""

    def test_sizes(self):
        range_message = "a key size is 512 to 16384 bits, a multiple of 8"
        cases = [
            # (--bits, extra options, status, text in stderr, bits made)
            ("256", [], 2, range_message, None),
            ("384", [], 2, range_message, None),
            ("16400", [], 2, range_message, None),
            ("65520", [], 2, range_message, None),
            ("1028", [], 2, range_message, None),  # not a whole number of bytes
            ("1032", [], 0, "warning: a 1032-bit key is weak", 1032),  # an odd number of bytes
            ("-5", [], 2, range_message, None),
            ("768", [], 2, "a 768-bit key can be broken with today's means; add --allow-weak",
             None),
            ("800", [], 2, "an 800-bit key can be broken", None),
            ("768", ["--allow-weak"], 0, "warning: a 768-bit key is weak; use 2048 bits", 768),
            ("1024", [], 0, "warning: a 1024-bit key is weak", 1024),
            ("2048", [], 0, "", 2048),
            ("0", [], 0, "", 2048),
        ]
        for bits, extra, status, message, made in cases:
            if made is not None and not signs_encrypts_and_generates_at(made):
                # Under FIPS: the weak-key warning, then the refusal; no file.
                status, made = 1, None
                message = f"cannot generate a {bits}-bit key pair"
            with self.subTest(bits=bits, extra=extra), tempfile.TemporaryDirectory() as folder:
                pub, priv = Path(folder, "pub.pem"), Path(folder, "priv.pem")
                result = run("genkey", f"--bits={bits}", *extra, pub, priv)
                self.assertEqual(result.returncode, status, result.stderr)
                stderr = result.stderr.decode()
                if message:
                    self.assertIn(message, stderr)
                else:
                    self.assertEqual(stderr, "")
                self.assertNotRegex(stderr, r"-\d+-bit|\ba 8")
                if made is None:
                    self.assertEqual(os.listdir(folder), [])
                else:
                    self.assertIn(f"modulus:         {made} bits",
                                  run("inspect", pub).stdout.decode())

    def test_help_states_the_range(self):
        self.assertIn(b"512 to 16384, a multiple of 8", run("genkey", "--help").stdout)


class ForeignKeys(unittest.TestCase):
    """Files that are not RSA keys in a form the library reads are named, with the command that
    converts them; running that command gives a key that imports."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="qarvex-foreign-"))
        d = cls.dir

        def make(*command):
            subprocess.run(command, cwd=d, check=True, capture_output=True)

        make("openssl", "pkey", "-in", KEYS / "signature_leading_zero_2048.pem", "-out", "rsa.pem")
        make("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", "ec_pkcs8.pem")
        make("openssl", "ec", "-in", "ec_pkcs8.pem", "-out", "ec_sec1.pem")
        make("openssl", "pkey", "-in", "ec_pkcs8.pem", "-pubout", "-out", "ec_public.pem")
        make("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", "ec_params.pem")
        make("openssl", "genpkey", "-algorithm", "ed25519", "-out", "ed25519.pem")
        make("openssl", "pkey", "-in", "ed25519.pem", "-pubout", "-out", "ed25519_public.pem")
        make("openssl", "req", "-x509", "-new", "-key", "rsa.pem", "-subj", "/CN=t", "-days",
             "2", "-out", "cert.pem")
        make("openssl", "x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der")
        make("openssl", "req", "-x509", "-new", "-key", "ec_pkcs8.pem", "-subj", "/CN=t",
             "-days", "2", "-out", "ec_cert.pem")
        make("openssl", "req", "-new", "-key", "rsa.pem", "-subj", "/CN=t", "-out", "req.pem")
        make("openssl", "pkey", "-in", "rsa.pem", "-aes128", "-passout", "pass:x", "-out",
             "encrypted.pem")
        make("openssl", "rsa", "-in", "rsa.pem", "-traditional", "-aes128", "-passout",
             "pass:x", "-out", "legacy_encrypted.pem")
        make("openssl", "pkcs8", "-topk8", "-in", "rsa.pem", "-outform", "DER", "-passout",
             "pass:x", "-out", "encrypted.der")
        make("openssl", "pkcs12", "-export", "-inkey", "rsa.pem", "-in", "cert.pem",
             "-passout", "pass:x", "-out", "bundle.p12")
        make("ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-C", "t", "-f", "id_rsa")
        make("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", "id_ed25519")
        (d / "ssh2.pub").write_bytes(
            subprocess.run(["ssh-keygen", "-e", "-f", d / "id_rsa.pub"], check=True,
                           capture_output=True).stdout)
        (d / "putty.ppk").write_bytes(b"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\n"
                                      b"Comment: t\nPublic-Lines: 1\nAAAAB3NzaC1yc2E=\n")
        cls.modulus = cls.modulus_of(d / "rsa.pem")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.dir], check=True)

    @staticmethod
    def modulus_of(path, public=False):
        return openssl("rsa", *(["-pubin"] if public else []), "-in", path, "-noout",
                       "-modulus").strip()

    def test_named_with_their_conversion(self):
        # (file, what the message says, the command that converts it is run when it needs
        # no passphrase, and its result is checked to be the same RSA key)
        cases = [
            ("ec_pkcs8.pem", "holds an EC (P-256) private key, not an RSA key", False),
            ("ec_sec1.pem", "holds an EC private key, not an RSA key", False),
            ("ec_params.pem", "holds an EC private key, not an RSA key", False),
            ("ec_public.pem", "holds an EC (P-256) public key, not an RSA key", False),
            ("ed25519.pem", "holds an Ed25519 private key, not an RSA key", False),
            ("ed25519_public.pem", "holds an Ed25519 public key, not an RSA key", False),
            ("id_ed25519", "holds an OpenSSH Ed25519 private key, not an RSA key", False),
            ("id_ed25519.pub", "holds an OpenSSH Ed25519 public key, not an RSA key", False),
            ("ec_cert.pem", "holds an X.509 certificate for an EC (P-256) key", False),
            ("cert.pem", "holds an X.509 certificate, not a key; its public key: "
                         "openssl x509 -in cert.pem -pubkey -noout > cert-public.pem", True),
            ("cert.der", "holds an X.509 certificate, not a key; its public key: "
                         "openssl x509 -inform DER -in cert.der", True),
            ("req.pem", "holds a certificate signing request, not a key; its public key: "
                        "openssl req -in req.pem", True),
            ("id_rsa", "holds an OpenSSH private key, a form qarvex does not read; as PEM: "
                       "cp id_rsa id_rsa.pem && ssh-keygen -p -m PEM -N '' -f id_rsa.pem", True),
            ("id_rsa.pub", "holds an OpenSSH public key (ssh-rsa), a form qarvex does not "
                           "read; as PEM: ssh-keygen -e -m PKCS8 -f id_rsa.pub", True),
            ("ssh2.pub", "holds an SSH2 public key (RFC 4716)", True),
            ("putty.ppk", "holds a PuTTY private key, a form qarvex does not read; as PEM: "
                          "puttygen putty.ppk -O private-openssh -o putty.pem", False),
            ("encrypted.pem", "holds a private key encrypted with a passphrase; only "
                              "unencrypted keys import: openssl pkey -in encrypted.pem -out "
                              "encrypted-plain.pem", False),
            ("legacy_encrypted.pem", "holds a private key encrypted with a passphrase", False),
            ("encrypted.der", "holds a private key encrypted with a passphrase; only "
                              "unencrypted keys import: openssl pkey -inform DER -in "
                              "encrypted.der -out encrypted-plain.pem", False),
            ("bundle.p12", "holds a PKCS #12 bundle; its key: openssl pkcs12 -in bundle.p12 "
                           "-nocerts -nodes | openssl pkey -out bundle-key.pem", False),
        ]
        for name, message, convert in cases:
            with self.subTest(name=name):
                inspected = run("inspect", name, cwd=self.dir)
                self.assertEqual(inspected.returncode, 1, inspected.stderr)
                self.assertIn(message, inspected.stdout.decode())
                # Every command that reads a key says the same, on one line.
                for command in (["encrypt", name, "x"], ["sign", name, "x"]):
                    result = run(*command, cwd=self.dir)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertIn(message, result.stderr.decode())
                    self.assertEqual(result.stderr.count(b"\n"), 1)
                if convert:
                    self.check_conversion(inspected.stdout.decode())

    def check_conversion(self, report):
        command = re.search(r"(?:as PEM|its public key): (.*)$", report, re.M).group(1)
        result = shell(command, self.dir, base=os.environ)
        self.assertEqual(result.returncode, 0, (command, result.stderr))
        written = shlex.split(command)[-1]
        inspected = run("inspect", written, cwd=self.dir)
        self.assertIn(b"imports:         yes", inspected.stdout, (command, inspected.stdout))
        public = b"key:             public" in inspected.stdout
        if b"2048 bits" in inspected.stdout and "id_rsa" not in command and \
                "ssh2" not in command:
            self.assertEqual(self.modulus_of(self.dir / written, public), self.modulus)

    def test_binary_der_keys_are_read(self):
        d = self.dir
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", d / "rsa.pem", "-outform", "DER", "-out",
                d / "private.der")
        openssl("pkey", "-in", d / "rsa.pem", "-pubout", "-outform", "DER", "-out",
                d / "public.der")
        for name, form in (("private.der", "binary DER of PKCS #8 PrivateKeyInfo"),
                           ("public.der", "binary DER of X.509 SubjectPublicKeyInfo")):
            with self.subTest(name=name):
                out = run("inspect", d / name, check=0).stdout.decode()
                self.assertIn(form, out)
                self.assertIn("imports:         yes", out)
        ciphertext = run("encrypt", d / "public.der", "binary", check=0).stdout.strip()
        self.assertEqual(run("decrypt", d / "private.der", ciphertext, check=0).stdout,
                         b"binary\n")
        self.assertEqual(openssl("pkeyutl", "-decrypt", "-inkey", d / "rsa.pem",
                                 stdin=base64.b64decode(ciphertext)), b"binary")

    def test_rsa_pss_key_imports_with_a_note(self):
        d = self.dir
        openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                d / "pss.pem")
        openssl("pkey", "-in", d / "pss.pem", "-pubout", "-out", d / "pss_public.pem")
        for name in ("pss.pem", "pss_public.pem"):
            with self.subTest(name=name):
                out = run("inspect", d / name, check=0).stdout.decode()
                self.assertIn("the key was made for PSS signatures only", out)
                self.assertIn("imports:         yes", out)
        signature = run("sign", d / "pss.pem", "pss", check=0).stdout.strip()
        self.assertEqual(run("verify", d / "pss_public.pem", "pss", signature).stdout,
                         b"valid\n")


class Causes(Workspace):
    """Errors that name their cause: a ciphertext or signature of the wrong length or not
    Base64 at all, rather than a bare refusal."""

    def test_ciphertexts(self):
        d = self.dir
        (d / "ten_mb.b64").write_bytes(base64.b64encode(bytes(10_000_000)))
        (d / "binary.bin").write_bytes(bytes(range(256)))
        good = run("encrypt", self.pub, "x", check=0).stdout.strip()
        damaged = base64.b64encode(bytes([base64.b64decode(good)[0] ^ 0x55]) +
                                   base64.b64decode(good)[1:])
        cases = [
            (["decrypt", self.priv, base64.b64encode(bytes(3000))],
             "the ciphertext is 3,000 bytes; a 2048-bit key needs exactly 256"),
            (["decrypt", self.priv, base64.b64encode(bytes(255))],
             "the ciphertext is 255 bytes; a 2048-bit key needs exactly 256"),
            (["decrypt", self.priv, "--in", d / "ten_mb.b64"],
             "the ciphertext is 10,000,000 bytes; a 2048-bit key needs exactly 256"),
            (["decrypt", self.priv, "not base64 at all!"],
             'the ciphertext is not Base64: it holds "!" at character 15'),
            (["decrypt", self.priv, good[:-3]], "do not make whole Base64 groups"),
            (["decrypt", self.priv, "--in", d / "binary.bin"],
             "(for a binary file, give its Base64: base64 -w0 "),
            (["decrypt", self.priv, damaged], "the ciphertext was not made for"),
        ]
        for args, message in cases:
            with self.subTest(args=[str(a)[:40] for a in args]):
                result = run(*args)
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                self.assertTrue(result.stderr.startswith(b"qarvex decrypt: cannot decrypt: "))
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stderr.count(b"\n"), 1)

    def test_signatures(self):
        signature = run("sign", self.priv, "pay 100", check=0).stdout.strip()
        cases = [
            (signature[:-12], "the signature is 249 bytes; a 2048-bit key's signatures are "
                              "exactly 256"),
            (b"%%%" + signature, 'the signature is not Base64: it holds "%" at character 1'),
            (base64.b64encode(base64.b64decode(signature) + b"\0"), "the signature is 257 bytes"),
            (base64.b64encode(bytes(256)), None),  # the right length: a bare "invalid"
        ]
        for sig, message in cases:
            with self.subTest(sig=sig[:12]):
                result = run("verify", self.pub, "pay 100", sig)
                if message is None:
                    self.assertEqual((result.returncode, result.stdout), (1, b"invalid\n"))
                    self.assertEqual(result.stderr, b"")
                else:
                    # Not a signature this key can have made: the check is not made (exit 2).
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertTrue(result.stderr.startswith(f"qarvex verify: {message}".encode()))
                    self.assertEqual(result.stderr.count(b"\n"), 1)


if __name__ == "__main__":
    unittest.main()
