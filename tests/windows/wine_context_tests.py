"""The provider contexts qarvex.dll holds, under Wine (host/context_host.cpp, which counts the
DLL's own acquisitions and releases of CryptoAPI contexts and can make acquisition fail).
Imported by test_wine.py, which runs it with the same environment (see there).
"""
import os
import shlex
import shutil
import tempfile
import unittest
from pathlib import Path

from wine_run import run_windows

__all__ = ["ProviderContexts"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
DLL = Path(os.environ["QARVEX_DLL"])
CONTEXT_HOST = Path(os.environ["QARVEX_HOST"]).parent / "qarvex_context_host.exe"
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])

WORK = None


def setUpModule():
    # Wine sees the scratch folder (TMPDIR) but, under the 32-bit emulation, not the source tree.
    global WORK
    WORK = Path(tempfile.mkdtemp(prefix="qarvex-wine-contexts-"))
    for bits in (1024, 2048):
        for suffix in (".pem", ".pub.pem"):
            name = f"signature_leading_zero_{bits}{suffix}"
            shutil.copyfile(TEST_DATA / "keys" / name, WORK / name)


def tearDownModule():
    shutil.rmtree(WORK)


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def context_host(command, *keys):
    files = [win(WORK / f"signature_leading_zero_{key}") for key in keys]
    return run_windows([*WINE, str(CONTEXT_HOST), win(DLL), command, *files], 600)


def counts(output):
    return {name: int(value) for name, value in
            (line.split() for line in output.decode().splitlines() if len(line.split()) == 2)}


class ProviderContexts(unittest.TestCase):
    """Public keys share the process's one verification context; a private key has a context
    of its own, as the context's key-exchange pair is what CryptSignHash signs with."""

    def test_sixteen_threads_import_at_once_on_a_fresh_load(self):
        result = context_host("threads", "1024.pub.pem", "1024.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        # One context for all 16 public keys; one more per private key; the process's context
        # outlives the keys, until FreeLibrary.
        self.assertEqual(counts(result.stdout),
                         {"public": 1, "private": 17, "freed": 1, "wrong": 0})

    def test_keys_alive_at_free_library_and_a_new_load(self):
        result = context_host("reload", "1024.pub.pem", "1024.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        # FreeLibrary releases the process's context; the private key's own context is left
        # as every unfreed key's CryptoAPI objects are. The earlier load's handles are
        # refused by the new one, whose keys work; process exit releases nothing.
        self.assertEqual(counts(result.stdout), {"unload": 1, "old-handles": 0, "reload": 0})
        self.assertNotIn(b"released-at-exit", result.stdout)

    def test_imports_after_a_failed_acquisition(self):
        result = context_host("failed-acquisition", "1024.pub.pem", "1024.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(counts(result.stdout), {"refused": 0, "public-while-failing": 1,
                                                 "after": 0, "held": 2})

    def test_two_private_keys_each_sign_and_decrypt_as_themselves(self):
        result = context_host("two-keys", "1024.pem", "1024.pub.pem", "2048.pem", "2048.pub.pem")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(counts(result.stdout), {"wrong": 0})
