"""The Windows kit's zip as a Windows author receives it: its files, and each DLL and command
line as they lie in it (machine, exports, imports, import library, version, stripped state).

usage: test_kit.py [unittest arguments]
environment: QARVEX_KIT (the zip), QARVEX_SOURCE_DIR (the repository), QARVEX_VERSION (the
             project's version), QARVEX_WINDOWS_DIR (the MinGW-w64 build trees), QARVEX_WINE
             (wine64, for the command line group)
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

KIT = os.environ["QARVEX_KIT"]
SOURCE = os.environ["QARVEX_SOURCE_DIR"]
VERSION = os.environ["QARVEX_VERSION"]
WINDOWS = os.environ["QARVEX_WINDOWS_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))

# Kit folder -> (MinGW-w64 target, PE machine number).
ARCHITECTURES = {"x86": ("i686", 0x14C), "x64": ("x86_64", 0x8664)}
KIT_SOURCES = ["README.md", "vba/Qarvex.bas", "delphi/Qarvex.pas", "dotnet/Qarvex.cs",
               "python/qarvex.py"]
EXPECTED = ({f"{folder}/qarvex.{ext}" for folder in ARCHITECTURES
             for ext in ("dll", "lib", "def", "exe")}
            | {"include/qarvex.h", "LICENSE", "CHANGELOG.md", "security.md"} | set(KIT_SOURCES))

scratch = tempfile.TemporaryDirectory(prefix="qarvex-kit-")
UNPACKED = scratch.name
with zipfile.ZipFile(KIT) as archive:
    NAMES = archive.namelist()
    archive.extractall(UNPACKED)


def read_source(*parts):
    with open(os.path.join(SOURCE, *parts), "rb") as f:
        return f.read()


def read_kit(name):
    with open(os.path.join(UNPACKED, name), "rb") as f:
        return f.read()


def pe(data):
    """(machine, number of COFF symbols, {section name: raw bytes}) of a PE image. Long
    section names ("/4") are resolved through the COFF string table that follows the
    symbols."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[header:header + 4] != b"PE\0\0":
        raise AssertionError("not a PE image")
    machine, count, _, symbols_at, symbols, optional_size, _ = struct.unpack_from(
        "<HHIIIHH", data, header + 4)
    strings_at = symbols_at + 18 * symbols
    sections = {}
    for index in range(count):
        at = header + 24 + optional_size + 40 * index
        raw_name = data[at:at + 8].rstrip(b"\0").decode()
        if raw_name.startswith("/") and symbols_at:
            offset = strings_at + int(raw_name[1:])
            raw_name = data[offset:data.index(b"\0", offset)].decode()
        raw_size, raw_at = struct.unpack_from("<II", data, at + 16)
        sections[raw_name] = data[raw_at:raw_at + raw_size]
    return machine, symbols, sections


class Contents(unittest.TestCase):
    def test_name_carries_the_version_of_the_header(self):
        header = read_source("include", "qarvex.h").decode()
        numbers = [re.search(rf"^#define QARVEX_VERSION_{part} (\d+)$", header, re.M).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH")]
        self.assertEqual(VERSION, ".".join(numbers))
        self.assertEqual(os.path.basename(KIT), f"qarvex-{VERSION}-windows.zip")

    def test_exactly_the_kit_files(self):
        self.assertEqual(len(NAMES), len(set(NAMES)), "a file twice in the zip")
        self.assertEqual(set(NAMES), EXPECTED)

    def test_sources_are_the_repository_files(self):
        cases = [(name, ("kit", "windows", name)) for name in KIT_SOURCES]
        cases += [("include/qarvex.h", ("include", "qarvex.h")), ("LICENSE", ("LICENSE",)),
                  ("CHANGELOG.md", ("CHANGELOG.md",)), ("security.md", ("docs", "security.md")),
                  ("x86/qarvex.def", ("src", "api", "windows", "qarvex.def"))]
        for name, source in cases:
            with self.subTest(name=name):
                self.assertEqual(read_kit(name), read_source(*source))

    def test_vba_module_keeps_crlf_line_ends(self):
        # The VBA editor reads a module with bare line feeds as one line.
        text = read_kit("vba/Qarvex.bas")
        self.assertNotIn(b"\n", text.replace(b"\r\n", b""))
        self.assertTrue(text.startswith(b'Attribute VB_Name = "Qarvex"\r\n'))

    def test_64_bit_definition_is_the_undecorated_list(self):
        decorated = read_source("src", "api", "windows", "qarvex.def").decode()
        plain = read_kit("x64/qarvex.def").decode()
        self.assertNotRegex(plain, r"rsa_\w+@\d")
        self.assertEqual(plain, re.sub(r"@[0-9]+ ", " ", decorated))


class Binaries(unittest.TestCase):
    def test_machine_type_and_stripped_state(self):
        for folder, (target, machine) in ARCHITECTURES.items():
            for name in ("qarvex.dll", "qarvex.exe"):
                with self.subTest(file=f"{folder}/{name}"):
                    found, symbols, sections = pe(read_kit(f"{folder}/{name}"))
                    self.assertEqual(found, machine)
                    self.assertEqual([s for s in sections if s.startswith(".debug")], [])
                    self.assertEqual(symbols, 0, "the COFF symbol table is still there")

    def test_stripping_left_the_code_alone(self):
        for folder, (target, _) in ARCHITECTURES.items():
            with self.subTest(folder=folder):
                with open(os.path.join(WINDOWS, target, "qarvex.dll"), "rb") as f:
                    _, _, built = pe(f.read())
                _, _, shipped = pe(read_kit(f"{folder}/qarvex.dll"))
                for name in (".text", ".rdata", ".data", ".edata", ".rsrc", ".reloc"):
                    self.assertEqual(shipped[name], built[name], name)

    def test_import_library_binds_the_eight_names(self):
        names = ["rsa_Check", "rsa_Free", "rsa_GetKey", "rsa_PiDec", "rsa_PuEnc",
                 "rsa_SetPiKey", "rsa_SetPuKey", "rsa_Sign"]
        arguments = {"rsa_Check": 3, "rsa_GetKey": 3, "rsa_PiDec": 2, "rsa_PuEnc": 2,
                     "rsa_Sign": 2}
        for folder, (target, _) in ARCHITECTURES.items():
            with self.subTest(folder=folder):
                listing = subprocess.run(
                    [f"{target}-w64-mingw32-nm", os.path.join(UNPACKED, folder, "qarvex.lib")],
                    capture_output=True, text=True, check=True).stdout
                defined = set(re.findall(r" [TI] (\S+)$", listing, re.M))
                for name in names:
                    # 32-bit C callers reference _name@bytes, 64-bit ones the plain name.
                    symbol = (f"_{name}@{4 * arguments.get(name, 1)}" if folder == "x86"
                              else name)
                    self.assertLessEqual({symbol, "__imp_" + symbol}, defined, symbol)
                # dlltool names symbols after the path it wrote the library to; a path of
                # the machine that built it has no place in a shipped file.
                self.assertNotIn("windows_" + target, listing)

    def test_inspection_of_the_shipped_files(self):
        """The checks the build's DLLs pass, run on the kit's: the machine, the eight exports
        with their ordinals, system imports only, the command line bound to the DLL's plain
        names through the import library, the version resource."""
        for folder, (target, _) in ARCHITECTURES.items():
            with self.subTest(folder=folder):
                environment = dict(os.environ,
                                   QARVEX_DLL=os.path.join(UNPACKED, folder, "qarvex.dll"),
                                   QARVEX_OBJDUMP=f"{target}-w64-mingw32-objdump",
                                   QARVEX_MACHINE=target,
                                   QARVEX_CLIENT=os.path.join(UNPACKED, folder, "qarvex.exe"))
                run = subprocess.run(
                    [sys.executable, os.path.join(HERE, "inspect_dll.py"), "Machine", "Exports",
                     "Imports", "ImportLibrary", "VersionResource"],
                    env=environment, capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)


@unittest.skipUnless(os.environ.get("QARVEX_WINE"), "QARVEX_WINE is not set")
class CommandLine(unittest.TestCase):
    def test_64_bit_command_line_runs_beside_its_dll(self):
        folder = os.path.join(UNPACKED, "x64")
        run = subprocess.run([os.environ["QARVEX_WINE"], os.path.join(folder, "qarvex.exe"),
                              "--version"], cwd=folder, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(VERSION.encode(), run.stdout)


if __name__ == "__main__":
    unittest.main()
