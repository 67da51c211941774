"""`qarvex convert` and the forms that `qarvex inspect` names for it, with one key written in
every form by the software that writes that form: openssl (PKCS #1, PKCS #8, X.509, DER),
ssh-keygen (OpenSSH), Python's cryptography (OpenSSH; the XML and JSON Web Key texts are laid
out from its numbers, as .NET and JOSE libraries write them). The PuTTY files in data/ were made
by puttygen 0.78 (Debian's putty-tools), 2048-bit RSA:
    puttygen -t rsa -b 2048 -C "qarvex test key v2" --ppk-param version=2 \\
        --new-passphrase EMPTY -o putty_rsa_v2.ppk        (v3: the same without --ppk-param)
    puttygen -t rsa -b 2048 -C "qarvex test key encrypted" --new-passphrase PW \\
        -o putty_rsa_encrypted.ppk                       (passphrase "secret")
    puttygen putty_rsa_vN.ppk -L > putty_rsa_vN.pub
"""
import base64
import json
import os
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import DATA, QARVEX, QARVEX_ENV, openssl, run

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

MESSAGE = b"Z\xc3\xbcrich, the converted key signs"


def b64(number):
    return base64.b64encode(number.to_bytes((number.bit_length() + 7) // 8, "big")).decode()


def b64url(number):
    raw = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def xml_key(numbers, private=True, indent=""):
    """RSAKeyValue as .NET's RSA.ToXmlString writes it (indent: as an XML writer lays it out)."""
    public = numbers.public_numbers
    parts = [("Modulus", public.n), ("Exponent", public.e)]
    if private:
        parts += [("P", numbers.p), ("Q", numbers.q), ("DP", numbers.dmp1),
                  ("DQ", numbers.dmq1), ("InverseQ", numbers.iqmp), ("D", numbers.d)]
    sep = "\n" + indent if indent else ""
    body = "".join(f"{sep}<{name}>{b64(value)}</{name}>" for name, value in parts)
    return f"<RSAKeyValue>{body}{sep[:1]}</RSAKeyValue>"


def jwk(numbers, private=True):
    public = numbers.public_numbers
    key = {"kty": "RSA", "kid": "k1", "use": "sig", "n": b64url(public.n), "e": b64url(public.e)}
    if private:
        key.update(d=b64url(numbers.d), p=b64url(numbers.p), q=b64url(numbers.q),
                   dp=b64url(numbers.dmp1), dq=b64url(numbers.dmq1), qi=b64url(numbers.iqmp))
    return key


def modulus_of(path, private):
    args = ["rsa", "-noout", "-modulus", "-in", path] + ([] if private else ["-pubin"])
    return int(openssl(*args).decode().strip().split("=")[1], 16)


def ssh_keygen(*args):
    subprocess.run(["ssh-keygen", "-q", *map(str, args)], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)


class KeyForms(unittest.TestCase):
    """One 2048-bit key, and its files in every form."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qarvex-convert-")
        d = cls.dir = Path(cls.tmp.name)
        cls.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cls.numbers = cls.key.private_numbers()
        cls.n = cls.numbers.public_numbers.n
        pkcs8 = d / "pkcs8.pem"
        pkcs8.write_bytes(cls.key.private_bytes(serialization.Encoding.PEM,
                                                serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
        cls.pkcs8 = pkcs8
        cls.pkcs1_text = openssl("rsa", "-traditional", "-in", pkcs8)
        cls.spki_text = openssl("pkey", "-in", pkcs8, "-pubout")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, content):
        path = self.dir / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path

    def made(self, name, *command):
        """A file that openssl writes from the key: command with IN and OUT as placeholders."""
        path = self.dir / name
        openssl(*[self.pkcs8 if a == "IN" else path if a == "OUT" else a for a in command])
        return path

    def openssh(self, name, passphrase=""):
        path = self.write(name, self.pkcs1_text)
        path.chmod(0o600)
        ssh_keygen("-p", "-N", passphrase, "-f", path)  # rewrites it as openssh-key-v1
        return path

    def fresh_out(self, name):
        out = self.dir / "out" / name
        out.parent.mkdir(exist_ok=True)
        if out.exists():
            out.unlink()
        return out


class ConvertForms(KeyForms):
    def private_forms(self):
        crypto_openssh = self.key.private_bytes(serialization.Encoding.PEM,
                                                serialization.PrivateFormat.OpenSSH,
                                                serialization.NoEncryption())
        key_set = {"keys": [{"kty": "EC", "crv": "P-256", "x": "AA", "y": "AA"},
                            jwk(self.numbers)]}
        return [
            ("PKCS #8 PEM (openssl)", self.pkcs8),
            ("PKCS #1 PEM (openssl)", self.write("pkcs1.pem", self.pkcs1_text)),
            ("PKCS #8 DER (openssl)", self.made("pkcs8.der", "pkey", "-in", "IN", "-outform",
                                                 "DER", "-out", "OUT")),
            ("PKCS #1 DER (openssl)", self.made("pkcs1.der", "rsa", "-traditional", "-in", "IN",
                                                 "-outform", "DER", "-out", "OUT")),
            ("PKCS #1 PEM, CRLF", self.write("crlf.pem", self.pkcs1_text.replace(b"\n", b"\r\n"))),
            ("OpenSSH (ssh-keygen)", self.openssh("id_rsa")),
            ("OpenSSH (cryptography)", self.write("crypto_openssh", crypto_openssh)),
            ("XML", self.write("key.xml", xml_key(self.numbers))),
            ("XML, indented, declaration, BOM",
             self.write("indented.xml", "\ufeff<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" +
                        xml_key(self.numbers, indent="  ").replace("\n", "\r\n"))),
            ("XML wrapped Base64, no DP/DQ",
             self.write("wrapped.xml", xml_key(self.numbers).replace(
                 f"<DP>{b64(self.numbers.dmp1)}</DP><DQ>{b64(self.numbers.dmq1)}</DQ>", "")
                 .replace(b64(self.numbers.d), "\n".join(
                     b64(self.numbers.d)[i:i + 76] for i in range(0, 344, 76))))),
            ("JWK", self.write("key.jwk", json.dumps(jwk(self.numbers), indent=2))),
            ("JWK without dp/dq", self.write("short.jwk", json.dumps(
                {k: v for k, v in jwk(self.numbers).items() if k not in ("dp", "dq")}))),
            ("JWK Set of one RSA key", self.write("set.json", json.dumps(key_set))),
        ]

    def public_forms(self):
        return [
            ("X.509 PEM (openssl)", self.write("spki.pem", self.spki_text)),
            ("X.509 DER (openssl)", self.made("spki.der", "pkey", "-in", "IN", "-pubout",
                                               "-outform", "DER", "-out", "OUT")),
            ("PKCS #1 public PEM (openssl)", self.made("pkcs1pub.pem", "rsa", "-in", "IN",
                                                        "-RSAPublicKey_out", "-out", "OUT")),
            ("ssh-rsa line (ssh-keygen)", self.write("id_rsa.pub", subprocess.run(
                ["ssh-keygen", "-y", "-f", self.openssh("id_rsa_for_pub")],
                capture_output=True, check=True).stdout)),
            ("XML public", self.write("pub.xml", xml_key(self.numbers, private=False))),
            ("JWK public", self.write("pub.jwk", json.dumps(jwk(self.numbers, private=False)))),
        ]

    def test_private_forms_give_the_key_openssl_writes(self):
        for form, source in self.private_forms():
            with self.subTest(form=form):
                out = self.fresh_out("key.pem")
                result = run("convert", source, out, check=0)
                self.assertEqual(result.stdout.decode(),
                                 f"wrote {out} (private key, readable by its owner only)\n")
                self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o600)
                # Byte for byte what openssl writes for the key: every number, the CRT
                # exponents worked out for the forms that leave them out included.
                self.assertEqual(out.read_bytes(), self.pkcs1_text)
                signature = base64.b64decode(run("sign", out, MESSAGE, check=0).stdout)
                self.key.public_key().verify(signature, MESSAGE, padding.PKCS1v15(),
                                             hashes.SHA256())

    def test_public_forms_give_the_key_openssl_writes(self):
        signature = base64.b64encode(
            self.key.sign(MESSAGE, padding.PKCS1v15(), hashes.SHA256())).decode()
        for form, source in self.public_forms():
            with self.subTest(form=form):
                out = self.fresh_out("pub.pem")
                result = run("convert", source, out, check=0)
                self.assertEqual(result.stdout.decode(), f"wrote {out} (public key)\n")
                self.assertEqual(out.read_bytes(), self.spki_text)
                self.assertEqual(run("verify", out, MESSAGE, signature, check=0).stdout,
                                 b"valid\n")
                # "-" prints a public key, and standard input is a key file too.
                self.assertEqual(run("convert", "-", "-", stdin=source.read_bytes(),
                                     check=0).stdout, self.spki_text)

    def test_keys_of_odd_widths(self):
        # Moduli of an odd number of bytes (1025, 3000 and 3001 bits) and widths that are no
        # multiple of 16: convert takes every width the library imports.
        widths = DATA.parent.parent / "data" / "keys" / "widths"
        for bits in (1025, 1032, 2047, 3000, 3001):
            with self.subTest(bits=bits):
                source = widths / f"rsa{bits}.pem"
                xml = self.write(f"w{bits}.xml", xml_key(
                    serialization.load_pem_private_key(source.read_bytes(), None)
                    .private_numbers()))
                out = self.fresh_out(f"w{bits}.pem")
                run("convert", xml, out, check=0)
                self.assertEqual(out.read_bytes(), openssl("rsa", "-traditional", "-in", source))

    def test_putty_files_of_both_versions(self):
        for version in ("v2", "v3"):
            with self.subTest(version=version):
                line = (DATA / f"putty_rsa_{version}.pub").read_bytes()
                expected = serialization.load_ssh_public_key(line).public_numbers()
                out = self.fresh_out("putty.pem")
                run("convert", DATA / f"putty_rsa_{version}.ppk", out, check=0)
                self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o600)
                self.assertIn(b"RSA key ok", openssl("rsa", "-check", "-noout", "-in", out))
                self.assertEqual(modulus_of(out, True), expected.n)
                signature = self.dir / "putty.sig"
                signature.write_bytes(base64.b64decode(run("sign", out, MESSAGE, check=0).stdout))
                public = self.write("putty_pub.pem", openssl("pkey", "-in", out, "-pubout"))
                openssl("dgst", "-sha256", "-verify", public, "-signature", signature,
                        stdin=MESSAGE)

    def test_rsassa_pss_key_converts_with_a_warning(self):
        pss = self.dir / "pss.pem"
        openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", pss)
        out = self.fresh_out("pss_out.pem")
        result = run("convert", pss, out, check=0)
        self.assertEqual(result.stderr.decode(),
                         f"qarvex convert: warning: {pss} is an RSASSA-PSS key; the PEM written "
                         "no longer says so, and the library signs and encrypts with "
                         "PKCS #1 v1.5\n")
        self.assertEqual(modulus_of(out, True), modulus_of(pss, True))

    def test_private_file_is_owner_only_whatever_the_umask(self):
        out = self.fresh_out("umask.pem")
        subprocess.run([QARVEX, "convert", str(self.dir / "pkcs8.pem"), str(out)], check=True,
                       capture_output=True, env=QARVEX_ENV, preexec_fn=lambda: os.umask(0))
        self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o600)


class ConvertRefusals(KeyForms):
    def test_refusals_name_the_cause_and_write_nothing(self):
        numbers = self.numbers
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_numbers()
        xml_text = xml_key(numbers)
        jwk_text = json.dumps(jwk(numbers))
        ec_key = ec.generate_private_key(ec.SECP256R1())
        ec_jwk = {"kty": "EC", "crv": "P-256", "x": "AA", "y": "AA", "d": "AA"}
        wrong_d = xml_text.replace(b64(numbers.d), b64(numbers.d + 2))
        foreign_n = dict(jwk(numbers), n=b64url(other.public_numbers.n))
        swapped = dict(jwk(numbers), p=b64url(numbers.q), q=b64url(numbers.p))
        cases = [
            # (case, file name, content or path, status, what stderr must hold)
            ("encrypted PKCS #8", "enc8.pem",
             openssl("pkey", "-in", self.pkcs8, "-aes256", "-passout", "pass:pw"), 1,
             "encrypted with a passphrase; only unencrypted keys import: openssl pkey -in"),
            ("encrypted PKCS #1", "enc1.pem",
             openssl("rsa", "-in", self.pkcs8, "-traditional", "-aes256", "-passout", "pass:pw"),
             1, "encrypted with a passphrase; only unencrypted keys import: openssl pkey -in"),
            ("encrypted OpenSSH", "enc_id_rsa", self.openssh("enc_id_rsa", "secret"), 1,
             "encrypted with a passphrase, and convert reads unencrypted keys only; decrypted "
             "as PEM: cp"),
            ("encrypted PuTTY", "enc.ppk", DATA / "putty_rsa_encrypted.ppk", 1,
             "PuTTY private key encrypted with a passphrase (aes256-cbc), and convert reads "
             "unencrypted keys only; decrypted as PEM: puttygen"),
            ("truncated XML", "cut.xml", xml_text[:len(xml_text) // 2], 1,
             "holds a .NET XML RSA key that cannot be read: the text ends before "
             "</RSAKeyValue>"),
            ("XML value not Base64", "bad.xml", xml_text.replace("<P>", "<P>*"), 1,
             "the element <P> does not hold Base64"),
            ("XML private key without D", "nod.xml",
             xml_text.replace(f"<D>{b64(numbers.d)}</D>", ""), 1,
             "the element <D> is missing"),
            ("truncated JWK", "cut.jwk", jwk_text[:len(jwk_text) // 2], 1,
             "holds a JSON Web Key that cannot be read: the JSON text ends early"),
            ("JWK with padded Base64", "pad.jwk",
             jwk_text.replace('"e": "AQAB"', '"e": "AQAB=="'), 1,
             "the member \"e\" is not a number in base64url"),
            ("wrong kty", "ec.jwk", json.dumps(ec_jwk), 1,
             "its key type (\"kty\") is \"EC\", not \"RSA\""),
            ("JWK Set without RSA", "ec_set.json", json.dumps({"keys": [ec_jwk]}), 1,
             "holds a JSON Web Key Set that cannot be read: it holds no RSA key"),
            ("JWK Set of two RSA keys", "two.json",
             json.dumps({"keys": [jwk(numbers), jwk(other)]}), 1, "it holds 2 RSA keys"),
            ("JWK private without primes", "noprimes.jwk",
             json.dumps({k: v for k, v in jwk(numbers).items()
                         if k not in ("p", "q", "dp", "dq", "qi")}), 1,
             "the private key has no primes"),
            ("XML with a wrong D", "wrongd.xml", wrong_d, 1,
             "holds an RSA private key whose numbers are not one key: the CRT exponents are "
             "not d mod (p - 1) and d mod (q - 1); no file was written"),
            ("JWK of another modulus", "foreign_n.jwk", json.dumps(foreign_n), 1,
             "numbers are not one key: the two primes are not the factors of the modulus"),
            ("JWK with p and q swapped", "swapped.jwk", json.dumps(swapped), 1,
             "numbers are not one key: the CRT exponents are not"),
            # Primes of 64 KiB each: refused before any arithmetic on them.
            ("XML with primes longer than the modulus", "long.xml",
             xml_text.replace(b64(numbers.p), b64(2 ** 524288 + 1))
             .replace(b64(numbers.q), b64(2 ** 524288 + 3)), 1,
             "numbers are not one key: a private number is longer than the modulus"),
            ("PKCS #1 whose primes are not factors", "bad_primes.pem",
             DATA / "key_primes_not_factors.pem", 1, "does not hold a key that converts"),
            ("an EC key", "ec.pem", ec_key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()), 1, "not an RSA key"),
        ]
        for case, name, content, status, message in cases:
            with self.subTest(case=case):
                source = content if isinstance(content, Path) else self.write(name, content)
                out = self.fresh_out("refused.pem")
                result = run("convert", source, out)
                self.assertEqual((result.returncode, result.stdout), (status, b""),
                                 result.stderr)
                stderr = result.stderr.decode()
                self.assertTrue(stderr.startswith("qarvex convert: "), stderr)
                self.assertIn(message, stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertFalse(out.exists())

    def test_paths_that_convert_will_not_write(self):
        d = self.dir / "paths"
        d.mkdir()
        existing = d / "existing.pem"
        existing.write_bytes(b"keep me\n")
        (d / "dangling.pem").symlink_to(d / "nowhere.pem")
        source = self.write("paths_source.xml", xml_key(self.numbers))
        cases = [
            # (IN, OUT, status, stderr)
            (source, existing, 1, f"{existing} already exists; convert does not replace a file"),
            (source, d / "dangling.pem", 1,
             f"{d / 'dangling.pem'} already exists; convert does not replace a file"),
            (source, source, 2, "IN and OUT are one file; convert writes the key to a new file "
             "(see 'qarvex convert --help')"),
            (source, "-", 2, "a private key is written to a file only, never to standard output "
             "(see 'qarvex convert --help')"),
            (self.pkcs8, d / "nofolder" / "k.pem", 1, f"cannot write {d / 'nofolder' / 'k.pem'}"),
            (d / "missing.xml", d / "k.pem", 1, str(d / "missing.xml")),
            (source, None, 2, "missing arguments"),
        ]
        before = sorted(os.listdir(d))
        for source_path, out, status, message in cases:
            with self.subTest(out=out):
                result = run("convert", source_path, *([] if out is None else [out]))
                self.assertEqual((result.returncode, result.stdout), (status, b""),
                                 result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertEqual(sorted(os.listdir(d)), before)
        self.assertEqual(existing.read_bytes(), b"keep me\n")
        self.assertEqual(source.read_text(), xml_key(self.numbers))


class InspectForeignForms(KeyForms):
    def test_forms_only_convert_reads_are_named(self):
        openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048",
                "-outform", "DER", "-out", self.dir / "pss.der")
        self.write("k.xml", xml_key(self.numbers))
        self.write("p.json", json.dumps(jwk(self.numbers, private=False)))
        self.write("bad.jwk", '{"kty": "RSA", "n": 5}')
        cases = [
            # (file, form line, its last line)
            ("k.xml", ".NET XML <RSAKeyValue> (private key)",
             "imports:         no: k.xml holds a .NET XML RSA private key, a form qarvex does "
             "not read; as PEM: qarvex convert k.xml k.pem"),
            ("p.json", "JSON Web Key (RSA public key)",
             "imports:         no: p.json holds a JSON Web Key (RSA public key), a form qarvex "
             "does not read; as PEM: qarvex convert p.json p.pem"),
            ("bad.jwk", "JSON Web Key (RSA public key)",
             "imports:         no: bad.jwk holds a JSON Web Key (RSA public key) that cannot be "
             "read: the member \"n\" is not a number in base64url"),
            ("pss.der", "binary DER of PKCS #8 PrivateKeyInfo of an RSASSA-PSS key",
             "imports:         yes"),
        ]
        for name, form, last in cases:
            with self.subTest(file=name):
                result = run("inspect", name, cwd=self.dir)
                text = result.stdout.decode()
                self.assertIn(f"form:            {form}\n", text)
                self.assertEqual(text.splitlines()[-1], last)
                self.assertEqual(result.returncode, 0 if last.endswith("yes") else 1)
        self.assertIn("modulus:         2048 bits\n",
                      run("inspect", "k.xml", cwd=self.dir).stdout.decode())
        self.assertIn("note:            RSASSA-PSS key: the key was made for PSS signatures only",
                      run("inspect", "pss.der", cwd=self.dir).stdout.decode())

    def test_openssh_and_putty_files_point_to_convert(self):
        for path in (self.openssh("inspect_id_rsa"), DATA / "putty_rsa_v3.ppk"):
            with self.subTest(file=path.name):
                text = run("inspect", path, check=1).stdout.decode()
                self.assertIn("note:            qarvex converts it too: qarvex convert ", text)
        # An encrypted one does not convert, so no such note.
        text = run("inspect", DATA / "putty_rsa_encrypted.ppk", check=1).stdout.decode()
        self.assertNotIn("qarvex convert", text)


if __name__ == "__main__":
    unittest.main()
