"""The kit's import library as a Visual Studio C project uses it: link_probe.c compiled with
clang-cl for the MSVC ABI, linked by lld-link against the qarvex.lib of the kit's zip (with
/SAFESEH for 32-bit x86, as Visual Studio links 32-bit programs), then run under Wine beside the
kit's DLL of the same folder. Imported by test_wine.py, which runs it with the same environment,
plus QARVEX_KIT (the kit's zip).
"""
import base64
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from wine_run import run_windows

__all__ = ["MicrosoftLink"]

HERE = Path(__file__).resolve().parent
WINE = shlex.split(os.environ["QARVEX_WINE"])
MACHINE = os.environ.get("QARVEX_MACHINE", "x86_64")
TEST_DATA = Path(os.environ["QARVEX_TEST_DATA"])
MESSAGE = b"linked through the import library"

# MinGW-w64 machine -> (kit folder, clang target, llvm-dlltool machine, lld-link options).
TARGETS = {
    "i686": ("x86", "i686-pc-windows-msvc", "i386", ["/machine:x86", "/safeseh"]),
    "x86_64": ("x64", "x86_64-pc-windows-msvc", "i386:x86-64", ["/machine:x64"]),
}
# The kernel32 functions link_probe.c calls, with the bytes of their arguments (the 32-bit
# stdcall decoration).
KERNEL32 = {"CloseHandle": 4, "CreateFileA": 28, "ExitProcess": 4, "GetCommandLineA": 0,
            "GetStdHandle": 4, "ReadFile": 20, "WriteFile": 20}


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def tool(*command, cwd):
    return subprocess.run(list(map(str, command)), cwd=cwd, capture_output=True, text=True)


class MicrosoftLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder, target, dlltool_machine, link_options = TARGETS[MACHINE]
        # Under TMPDIR, which the 32-bit emulation shares with this side.
        cls.work = Path(tempfile.mkdtemp(prefix="qarvex-wine-link-"))
        with zipfile.ZipFile(os.environ["QARVEX_KIT"]) as kit:
            kit.extractall(cls.work / "kit")
        cls.program = cls.work / "program"
        cls.program.mkdir()
        shutil.copyfile(cls.work / "kit" / folder / "qarvex.dll", cls.program / "qarvex.dll")
        cls.key = cls.work / "key.pem"
        shutil.copyfile(TEST_DATA / "keys" / "signature_leading_zero_1024.pem", cls.key)

        # By a relative name: clang-cl reads a name that starts with a slash as an option.
        shutil.copyfile(HERE / "link_probe.c", cls.work / "link_probe.c")
        decorated = dlltool_machine == "i386"
        (cls.work / "kernel32.def").write_text("LIBRARY kernel32.dll\nEXPORTS\n" + "".join(
            f"    {name}@{size}\n" if decorated else f"    {name}\n"
            for name, size in KERNEL32.items()))
        steps = [
            ["llvm-dlltool", "-m", dlltool_machine, *(["-k"] if decorated else []),
             "-d", "kernel32.def", "-l", "kernel32.lib"],
            ["clang", "--driver-mode=cl", f"--target={target}", "/c", "/nologo", "/W4", "/WX",
             "/GS-", "/Od", f"/I{cls.work / 'kit' / 'include'}", "link_probe.c",
             "/Folink_probe.obj"],
        ]
        for step in steps:
            result = tool(*step, cwd=cls.work)
            if result.returncode != 0:
                raise RuntimeError(f"{step[0]}: {result.stdout}{result.stderr}")
        cls.link = tool("lld-link", "/nologo", *link_options, "/nodefaultlib",
                        "/entry:probe_main", "/subsystem:console",
                        f"/out:{cls.program / 'link_probe.exe'}", "link_probe.obj",
                        "kernel32.lib", cls.work / "kit" / folder / "qarvex.lib", cwd=cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_links(self):
        self.assertEqual(self.link.returncode, 0, self.link.stdout + self.link.stderr)

    def test_program_calls_the_eight_functions_of_the_kit_dll(self):
        if self.link.returncode != 0:
            self.skipTest("the link failed (test_links)")
        result = run_windows([*WINE, str(self.program / "link_probe.exe"), win(self.key)], 300)
        self.assertEqual(result.returncode, 0, result.stderr)
        output = dict(line.split(" ", 1) for line in result.stdout.decode().splitlines())
        self.assertEqual({name: output.get(name) for name in ("check", "decrypt", "getkey",
                                                              "free")},
                         {"check": "1", "decrypt": MESSAGE.decode(), "getkey": "0",
                          "free": "1 0"})
        private = serialization.load_pem_private_key(self.key.read_bytes(), None)
        # Raises when the signature is not the key's over MESSAGE.
        private.public_key().verify(base64.b64decode(output["sign"]), MESSAGE,
                                    padding.PKCS1v15(), hashes.SHA256())
