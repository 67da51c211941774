"""The Windows build of the qarvex command line as it is built: it starts from its own folder
with no search path set, and generates a key pair there.

usage: test_cli_wine.py [unittest arguments]
environment: QARVEX_WINE, QARVEX_CLI, WINEPREFIX, WINEDEBUG
"""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

WINE = os.environ["QARVEX_WINE"]
CLI = Path(os.environ["QARVEX_CLI"])


def win(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def run(*args, cwd):
    # Output through files: Wine services started by a program keep inherited pipes open.
    env = {k: v for k, v in os.environ.items() if k != "WINEPATH"}
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run([WINE, str(CLI), *args], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=300, env=env, cwd=cwd)
        out.seek(0)
        err.seek(0)
        result.stdout, result.stderr = out.read(), err.read()
    return result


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

if __name__ == "__main__":
    unittest.main()
