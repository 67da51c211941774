"""qarvex.dll as a Windows loader and a host see it, read from the file with MinGW's objdump:
machine type, export table, imports (the DLLs and every function, against the list kept in
dll_imports.txt), stack cleanup of the 32-bit stdcall exports and the version resource.

usage: inspect_dll.py [unittest arguments]
environment: QARVEX_DLL (the DLL), QARVEX_OBJDUMP (the objdump for its machine),
             QARVEX_MACHINE (i686 or x86_64), QARVEX_CLIENT (a program of the same build linked
             against the DLL's import library)
"""
import os
import re
import struct
import subprocess
import unittest
from pathlib import Path

DLL = os.environ["QARVEX_DLL"]
OBJDUMP = os.environ["QARVEX_OBJDUMP"]
MACHINE = os.environ["QARVEX_MACHINE"]
CLIENT = os.environ["QARVEX_CLIENT"]

# Name -> (ordinal, number of 32-bit arguments).
EXPORTS = {
    "rsa_Check": (1, 3),
    "rsa_Free": (2, 1),
    "rsa_GetKey": (3, 3),
    "rsa_PiDec": (4, 2),
    "rsa_PuEnc": (5, 2),
    "rsa_SetPiKey": (6, 1),
    "rsa_SetPuKey": (7, 1),
    "rsa_Sign": (8, 2),
}

# What Windows itself supplies; the C and C++ runtimes must be linked in, not imported.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}


def objdump(*args, binary=DLL):
    return subprocess.run([OBJDUMP, *args, binary], capture_output=True, text=True,
                          check=True).stdout


HEADERS = objdump("-p")


def image_base():
    return int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)$", HEADERS, re.M).group(1), 16)


def export_table():
    """(module name, ordinal base, {name: (ordinal, rva)})."""
    section = HEADERS.split("The Export Tables", 1)[1].split("\n\n\n", 1)[0]
    module = re.search(r"^Name\s+[0-9a-fA-F]+ (\S+)$", section, re.M).group(1)
    base = int(re.search(r"^Ordinal Base\s+(\d+)$", section, re.M).group(1))
    rvas = {int(index): int(rva, 16) for index, rva in re.findall(
        r"\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-fA-F]+) Export RVA", section)}
    # binutils 2.44 on adds each name's ordinal and hint: "[   0] +base[   1]  0000 rsa_Check".
    names = {name: int(index) for index, name in re.findall(
        r"^\s+\[\s*(\d+)\](?: \+base\[\s*\d+\]\s+[0-9a-fA-F]+)? (\S+)$",
        section.split("[Ordinal/Name Pointer] Table", 1)[1], re.M)}
    return module, base, {name: (base + index, rvas[index]) for name, index in names.items()}


class Machine(unittest.TestCase):
    def test_pe_machine_and_dll_flag(self):
        expected = {"i686": ("pei-i386", "PE32"), "x86_64": ("pei-x86-64", "PE32+")}[MACHINE]
        self.assertIn(f"file format {expected[0]}", HEADERS)
        self.assertRegex(HEADERS, rf"Magic\s+[0-9a-f]+\s+\({re.escape(expected[1])}\)")
        characteristics = HEADERS.split("Characteristics", 1)[1].split("\n\n", 1)[0]
        self.assertIn("DLL", characteristics)


class Exports(unittest.TestCase):
    def test_exactly_the_eight_names_with_alphabetical_ordinals(self):
        module, base, exports = export_table()
        self.assertEqual(module, "qarvex.dll")
        self.assertEqual(base, 1)
        self.assertEqual({name: ordinal for name, (ordinal, _) in exports.items()},
                         {name: ordinal for name, (ordinal, _) in EXPORTS.items()})
        self.assertEqual(sorted(EXPORTS), [name for name, _ in
                                           sorted(EXPORTS.items(), key=lambda e: e[1][0])])
        addresses = [rva for _, rva in exports.values()]
        self.assertEqual(len(set(addresses)), 8, "two names share one function")


class Imports(unittest.TestCase):
    def test_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", HEADERS)}
        self.assertTrue(imported, "no import table found")
        self.assertLessEqual(imported, SYSTEM_DLLS, f"non-system imports: {imported - SYSTEM_DLLS}")


# The oldest Windows both DLLs run on, and the order of the versions dll_imports.txt names.
FLOOR = "7"
WINDOWS_VERSIONS = ["NT4", "2000", "XP", "Vista", "7", "8", "8.1", "10"]
IMPORT_LIST = Path(__file__).with_name("dll_imports.txt")


# One imported function of objdump -p: "vma hint name" up to binutils 2.43, "vma ordinal hint name"
# (ordinal "<none>", hint in hexadecimal) from 2.44 on. Group 1: the name.
IMPORT_ENTRY = r"^\s+[0-9a-fA-F]+\s+(?:(?:<none>|\d+)\s+[0-9a-fA-F]+|\d+)\s+(\S+)$"


def imported_functions():
    """{(dll, function)} of the import table, the DLL name in lower case."""
    section = HEADERS.split("The Import Tables", 1)[1].split("\n\n\n", 1)[0]
    found = set()
    for block in section.split("DLL Name: ")[1:]:
        dll = block.split(None, 1)[0].lower()
        for name in re.findall(IMPORT_ENTRY, block, re.M):
            found.add((dll, name))
    return found


def import_list():
    """{(dll, function): version} of dll_imports.txt."""
    listed = {}
    for line in IMPORT_LIST.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            dll, function, version = line.split()
            listed[(dll, function)] = version
    return listed


class ImportedFunctions(unittest.TestCase):
    """Every function the DLL imports is in dll_imports.txt with the Windows version that
    introduced it, and none is newer than the floor: a new import must be listed, and one that
    Windows 7 SP1 lacks fails here rather than at load time on users' machines."""

    def test_every_import_is_listed_and_no_newer_than_the_floor(self):
        listed = import_list()
        unknown = [v for v in listed.values() if v not in WINDOWS_VERSIONS]
        self.assertEqual(unknown, [], "versions dll_imports.txt may name: " +
                         ", ".join(WINDOWS_VERSIONS))
        imported = imported_functions()
        self.assertGreater(len(imported), 20, "the import table was not read")
        self.assertEqual(sorted(imported - set(listed)), [], "imports missing from " +
                         IMPORT_LIST.name)
        floor = WINDOWS_VERSIONS.index(FLOOR)
        newer = sorted(f"{dll} {name} ({listed[(dll, name)]})" for dll, name in imported
                       if WINDOWS_VERSIONS.index(listed[(dll, name)]) > floor)
        self.assertEqual(newer, [], f"imports newer than Windows {FLOOR}")


class ImportLibrary(unittest.TestCase):
    """A C caller links the decorated stdcall symbols (_rsa_PuEnc@8); the import library must
    bind them to the DLL's plain names, or the program does not load."""

    def test_client_imports_the_plain_names(self):
        listing = objdump("-p", binary=CLIENT)
        section = re.search(r"DLL Name: qarvex\.dll\n.*\n((?:.+\n)+)", listing)
        self.assertIsNotNone(section, "the client imports nothing from qarvex.dll")
        names = set(re.findall(IMPORT_ENTRY, section.group(1), re.M))
        self.assertTrue(names)
        self.assertLessEqual(names, set(EXPORTS), "names the DLL does not export")


@unittest.skipUnless(MACHINE == "i686", "stdcall exists only in the 32-bit ABI")
class StackCleanup(unittest.TestCase):
    """stdcall: each export removes its own arguments, so every return is `ret $4n`."""

    def returns_of(self, address):
        listing = objdump("-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                          f"--stop-address={address + 0x2000:#x}")
        body = listing.split(f"{address:08x} <", 1)
        self.assertEqual(len(body), 2, f"no function starts at {address:#x}")
        lines = body[1].splitlines()[1:]
        returns = []
        for line in lines:
            if re.match(r"^[0-9a-f]+ <", line):
                break
            match = re.match(r"^\s*[0-9a-f]+:\s+(ret[lw]?)\b\s*(\$0x[0-9a-f]+)?", line)
            if match:
                returns.append(int(match.group(2)[3:], 16) if match.group(2) else 0)
        return returns

    def test_every_return_pops_the_arguments(self):
        base = image_base()
        _, _, exports = export_table()
        for name, (_, arguments) in EXPORTS.items():
            with self.subTest(name=name):
                returns = self.returns_of(base + exports[name][1])
                self.assertTrue(returns, "no return instruction found")
                self.assertEqual(set(returns), {4 * arguments})


def version_resource():
    """The raw VS_VERSIONINFO block, located through the resource directory."""
    leaf = re.search(r"Entry: ID: 0x000010, Value: 0x[0-9a-f]+\n(?:.*\n)*?.*"
                     r"Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", HEADERS)
    if leaf is None:
        raise AssertionError("no RT_VERSION resource")
    rva, size = int(leaf.group(1), 16), int(leaf.group(2), 16)
    address = image_base() + rva
    for line in objdump("-h").splitlines():
        fields = line.split()
        if len(fields) >= 6 and re.fullmatch(r"\d+", fields[0]):
            section_size, vma, offset = int(fields[2], 16), int(fields[3], 16), int(fields[5], 16)
            if vma <= address < vma + section_size:
                with open(DLL, "rb") as dll:
                    dll.seek(offset + address - vma)
                    return dll.read(size)
    raise AssertionError("the version resource lies in no section")


def parse_block(data, at):
    """One VS_VERSIONINFO-style node: (key, value bytes, is text, children, end offset)."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if is_text else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        node = parse_block(data, child)
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, value, is_text, children, end


class VersionResource(unittest.TestCase):
    def test_numbers_and_strings(self):
        key, fixed, _, children, _ = parse_block(version_resource(), 0)
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF),
                         (1, 0, 0, 0))
        self.assertEqual((product_ms, product_ls), (file_ms, file_ls))
        strings = {}
        for string_file_info in (c for c in children if c[0] == "StringFileInfo"):
            for table in string_file_info[3]:
                for name, value, _, _, _ in table[3]:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
        for name in ("FileDescription", "ProductName", "Comments"):
            self.assertEqual(strings.get(name), "qarvex", name)
        self.assertEqual(strings.get("FileVersion"), "1.0.0.0")
        self.assertEqual(strings.get("ProductVersion"), "1.0.0.0")


if __name__ == "__main__":
    unittest.main()
