"""The files the command line is pointed at: genkey's two paths, checked the way the library
resolves them so that each refusal names its cause and nothing the library would write is
refused; and key files nobody vetted, which get a one-line diagnosis and never an internal
error."""
import base64
import fcntl
import os
import re
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import DATA, KEYS, QARVEX, QARVEX_ENV, QUICK_BITS, openssl, run

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "key_recognition"
NOBODY = 65534


def as_nobody():
    os.setgid(NOBODY)
    os.setgroups([])
    os.setuid(NOBODY)


def run_unprivileged(*args, cwd):
    """Runs qarvex as a user whom file permissions bind (root passes every permission check)."""
    return subprocess.run([QARVEX, *map(str, args)], capture_output=True, timeout=600, cwd=cwd,
                          env=QARVEX_ENV, preexec_fn=as_nobody if os.geteuid() == 0 else None)


def nobody_runs_qarvex(cwd):
    """Whether the unprivileged user can start the built program at all: a build inside a
    folder only its owner may enter (a clone in /root) cannot be executed by anyone else."""
    try:
        return run_unprivileged("--version", cwd=cwd).returncode == 0
    except PermissionError:
        return False


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


class GenkeyPaths(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="qarvex-paths-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=True)

    def test_each_refusal_names_its_cause(self):
        d = self.dir
        os.mkfifo(d / "fifo")
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(str(d / "socket"))
        (d / "regular").write_bytes(b"not a folder\n")
        (d / "hard_one.pem").write_bytes(b"old\n")
        os.link(d / "hard_one.pem", d / "hard_two.pem")
        (d / "to_fifo").symlink_to("fifo")
        (d / "to_other.pem").symlink_to("other.pem")
        (d / "dangling_nowhere").symlink_to(d / "nowhere" / "key.pem")
        (d / "loop_a").symlink_to("loop_b")
        (d / "loop_b").symlink_to("loop_a")
        (d / "to_parent").symlink_to("sub/..")
        (d / "sub").mkdir()
        b = d / "b.pem"
        cases = [
            # (public, private, the cause named on the one line of stderr)
            (d / "fifo", b, f"{d}/fifo is a FIFO, not a file"),
            ("/dev/null", b, "/dev/null is a device, not a file"),
            (d / "socket", b, f"{d}/socket is a socket, not a file"),
            (b, d / "sub", f"{d}/sub is a folder, not a file"),
            (b, f"{d}/sub/", f"{d}/sub/ ends in a slash: it names a folder, not a file"),
            (d / "to_fifo", b, f"{d}/to_fifo (a link to {d}/fifo) is a FIFO, not a file"),
            (d / "to_parent", b,
             f"{d}/to_parent (a link to {d}/sub/..) names a folder, not a file"),
            (d / "nowhere" / "key.pem", b, f"the folder of {d}/nowhere/key.pem does not exist"),
            (d / "dangling_nowhere", b, f"the folder of {d}/dangling_nowhere (a link to "
                                        f"{d}/nowhere/key.pem) does not exist"),
            (d / "regular" / "key.pem", b, f"the folder of {d}/regular/key.pem is not a folder"),
            (d / "loop_a", b, f"{d}/loop_a leads through more than 40 links in a row"),
            (b, d / "sub" / ".." / "b.pem", f"{b} and {d}/sub/../b.pem name the same file"),
            (d / "to_other.pem", d / "other.pem",
             f"{d}/to_other.pem (a link to {d}/other.pem) and {d}/other.pem name the same file"),
            (d / "hard_one.pem", d / "hard_two.pem",
             f"{d}/hard_one.pem and {d}/hard_two.pem name the same file"),
            ("", b, "an empty path names no file"),
        ]
        before = listing(d)
        for public, private, cause in cases:
            with self.subTest(public=str(public), private=str(private)):
                result = run("genkey", "--bits", 1024, public, private)
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                self.assertEqual(result.stderr.decode(), f"qarvex genkey: {cause}\n")
        self.assertEqual(listing(d), before)
        self.assertEqual((d / "hard_one.pem").read_bytes(), b"old\n")

    def test_read_only_folder_is_refused_with_the_system_reason(self):
        d = self.dir
        (d / "locked").mkdir(mode=0o555)
        if os.geteuid() == 0:
            os.chown(d, NOBODY, NOBODY)
        if not nobody_runs_qarvex(d):
            self.skipTest("the unprivileged user cannot run the built program from here")
        result = run_unprivileged("genkey", "--bits", 1024, "pub.pem", "locked/priv.pem", cwd=d)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode(), "qarvex genkey: cannot write locked/priv.pem: "
                                                 "Permission denied (in folder locked/)\n")

    def test_what_the_library_writes_is_not_refused(self):
        # A link in a read-only folder is written through: the new file goes to the folder the
        # link leads to, which is writable. A dangling link names the file to create.
        d = self.dir
        (d / "keys").mkdir()
        (d / "links").mkdir()
        (d / "links" / "pub.pem").symlink_to("../keys/pub.pem")
        (d / "links" / "priv.pem").symlink_to(d / "keys" / "priv.pem")
        (d / "keys" / "pub.pem").write_bytes(b"old public key\n")
        (d / "links").chmod(0o555)
        # Cleanups run last first: the folder is writable again before it is removed, which an
        # ordinary user's rm needs.
        self.addCleanup((d / "links").chmod, 0o755)
        if os.geteuid() == 0:
            for path in (d, d / "keys", d / "keys" / "pub.pem"):
                os.chown(path, NOBODY, NOBODY)
        if not nobody_runs_qarvex(d):
            self.skipTest("the unprivileged user cannot run the built program from here")
        result = run_unprivileged("genkey", "--bits", QUICK_BITS, "links/pub.pem",
                                  "links/priv.pem", cwd=d)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((d / "links" / "pub.pem").is_symlink())
        self.assertTrue((d / "links" / "priv.pem").is_symlink())
        public = openssl("pkey", "-pubin", "-in", d / "keys" / "pub.pem", "-noout", "-text")
        private = openssl("rsa", "-in", d / "keys" / "priv.pem", "-check", "-noout")
        self.assertIn(f"Public-Key: ({QUICK_BITS} bit)".encode(), public)
        self.assertIn(b"RSA key ok", private)
        self.assertEqual(sorted(os.listdir(d / "keys")), ["priv.pem", "pub.pem"])


class LateFailures(unittest.TestCase):
    """A genkey whose paths passed the checks but whose write failed names the cause."""

    def test_folder_locked_by_a_script(self):
        # `flock FOLDER ...` around a script that also runs genkey in FOLDER: the library waits
        # its 10 seconds for the lock, then gives up without touching the files.
        with tempfile.TemporaryDirectory() as folder:
            d = Path(folder)
            (d / "pub.pem").write_bytes(b"old\n")
            held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(held, fcntl.LOCK_EX)
                result = run("genkey", "-b", QUICK_BITS, d / "pub.pem", d / "priv.pem")
            finally:
                os.close(held)
            self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
            # (after the warning that 1024 bits are weak, where that is the size)
            self.assertEqual(
                result.stderr.decode().splitlines(keepends=True)[-1],
                f"qarvex genkey: cannot generate a {QUICK_BITS}-bit key pair: another program "
                f"held the lock on {d}/pub.pem and {d}/priv.pem for more than 10 seconds (flock "
                f"on their folder, or another genkey of the same files); neither file was "
                f"changed\n")
            self.assertEqual(listing(d), ["pub.pem"])
            self.assertEqual((d / "pub.pem").read_bytes(), b"old\n")


class HostileKeyFiles(unittest.TestCase):
    """Key files that nobody vetted: a diagnosis on one line, never a library's exception text,
    never a control byte from the file on the terminal."""

    def test_putty_header_without_its_type(self):
        path = DATA / "putty_header_without_type.ppk"
        result = run("inspect", path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertIn(f"imports:         no: {path} holds a PuTTY private key whose first line "
                      "names no key type", result.stdout.decode())
        result = run("encrypt", path, "x")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertRegex(result.stderr.decode(),
                         r"^qarvex encrypt: .* holds a PuTTY private key whose first line names "
                         r"no key type, .* puttygen .*\n$")

    def test_hostile_text_is_shown_escaped_on_one_line(self):
        d = Path(tempfile.mkdtemp(prefix="qarvex-hostile-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", d], check=True)
        files = {
            "label.pem": b"-----BEGIN \x1b[2J\x07EVIL\nKEY-----\nMAA=\n-----END OTHER-----\n",
            "long_label.pem": b"-----BEGIN " + b"A" * 5000 + b"-----\nMAA=\n",
            "putty.ppk": b"PuTTY-User-Key-File-3: ssh-\x1b]0;title\x07\r\n",
            "ssh.pub": b"ecdsa-sha2-nistp\x9b31m@x AAAA t\n",
        }
        for name, text in files.items():
            (d / name).write_bytes(text)
            with self.subTest(name=name):
                inspected = run("inspect", d / name)
                self.assertEqual(inspected.returncode, 1)
                self.assertEqual(inspected.stdout.count(b"imports:         no: "), 1)
                read = run("encrypt", d / name, "x")
                self.assertEqual(read.returncode, 1)
                self.assertEqual(read.stderr.count(b"\n"), 1)
                self.assertLess(len(read.stderr), 600)
                for output in (inspected.stdout, read.stderr):
                    self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f-\xff]", output),
                                      output)

    def test_every_recognised_form_gets_a_diagnosis(self):
        # The fuzz corpus of the key recognition holds one file of each form it tells apart.
        seeds = sorted(CORPUS.iterdir())
        self.assertGreater(len(seeds), 40)
        for seed in seeds:
            with self.subTest(seed=seed.name):
                result = run("inspect", seed)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertRegex(result.stdout.decode(), r"\nimports: +(yes|no: .+)\n$")

    def test_a_private_key_of_an_odd_byte_width(self):
        # 3000 bits are 375 bytes: the private key blob's prime-related fields are 188 bytes.
        private = KEYS / "widths" / "rsa3000.pem"
        out = run("inspect", private, check=0).stdout.decode()
        self.assertIn("modulus:         3000 bits", out)
        self.assertIn("imports:         yes\n", out)
        signature = run("sign", private, "odd width", check=0).stdout.strip()
        self.assertEqual(base64.b64decode(signature),
                         openssl("dgst", "-sha256", "-sign", private, stdin=b"odd width"))
        ciphertext = run("encrypt", private, "odd width", check=0).stdout.strip()
        self.assertEqual(openssl("pkeyutl", "-decrypt", "-inkey", private,
                                 stdin=base64.b64decode(ciphertext)),
                         b"odd width")
        self.assertEqual(run("decrypt", private, ciphertext, check=0).stdout.strip(),
                         b"odd width")

if __name__ == "__main__":
    unittest.main()
