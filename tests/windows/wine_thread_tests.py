"""qarvex.dll's text results under threads that take no lock of their own, under Wine: threads
started before the DLL was loaded, results held while other threads call, the results of a
thread that has ended, and FreeLibrary while threads hold results (tests/windows/host/
thread_host.c). Imported by test_wine.py, which runs it with the same environment (see there).
"""
import os
import shlex
import shutil
import tempfile
import unittest
from pathlib import Path

from wine_run import run_windows

__all__ = ["ThreadResults"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
DLL = Path(os.environ["QARVEX_DLL"])
THREAD_HOST = Path(os.environ["QARVEX_HOST"]).parent / "qarvex_thread_host.exe"
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class ThreadResults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Wine sees the scratch folder (TMPDIR) but, under the 32-bit emulation, not the source
        # tree: the key is copied there.
        cls.work = Path(tempfile.mkdtemp(prefix="qarvex-wine-threads-"))
        cls.key = cls.work / "signature_leading_zero_1024.pem"
        shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_1024.pem", cls.key)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_eight_threads_without_a_lock_and_the_dll_freed_under_them(self):
        result = run_windows([*WINE, str(THREAD_HOST), win(DLL), win(self.key)], 600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "own results: wrong 0 of 144",
            "held while others called: right",
            "held by living threads: right",
            "ended thread: readable, then released",
            "unload with threads alive: released",
            "after reload: wrong 0 of 144",
        ])
