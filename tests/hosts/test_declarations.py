"""Every declaration of the Windows kit's host files against include/qarvex.h and the module
definition: the eight names, their arguments (count, kind: handle, text or integer, and name
where the language keeps one) and result kinds, the calling convention and the library name,
and the wrappers each calling the function they stand for.

usage: test_declarations.py [unittest arguments]; environment: QARVEX_SOURCE_DIR
"""
import ast
import importlib.util
import os
import re
import unittest

SOURCE = os.environ["QARVEX_SOURCE_DIR"]
KIT = os.path.join(SOURCE, "kit", "windows")

# Wrapper name (VB and Delphi; .NET drops "Qarvex", Python writes it in snake case) -> function.
WRAPPERS = {
    "QarvexImportPublicKey": "rsa_SetPuKey",
    "QarvexImportPrivateKey": "rsa_SetPiKey",
    "QarvexEncrypt": "rsa_PuEnc",
    "QarvexDecrypt": "rsa_PiDec",
    "QarvexSign": "rsa_Sign",
    "QarvexCheck": "rsa_Check",
    "QarvexGenerateKey": "rsa_GetKey",
    "QarvexFree": "rsa_Free",
}
# The wrappers that hand the library a text's UTF-8 bytes and read its result as UTF-8.
UTF8_WRAPPERS = {
    "QarvexEncryptUtf8": "rsa_PuEnc",
    "QarvexDecryptUtf8": "rsa_PiDec",
    "QarvexSignUtf8": "rsa_Sign",
    "QarvexCheckUtf8": "rsa_Check",
}


def read(*parts):
    # newline="": the VB module's CRLF line ends are part of what is checked.
    with open(os.path.join(*parts), encoding="ascii", newline="") as f:
        return f.read()


def snake(name):
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name[len("Qarvex"):]).lower()


def header_declarations():
    """{name: ([(kind, argument name)], result kind)} from the public header."""
    kinds = {"KeyHandle": "handle", "const char*": "text", "int32_t": "integer"}
    text = re.sub(r"\s+", " ", read(SOURCE, "include", "qarvex.h"))
    found = {}
    for result, name, arguments in re.findall(
            r"QARVEX_API (KeyHandle|const char\*|int32_t) QARVEX_CALL (\w+)\(([^)]*)\);", text):
        found[name] = ([(kinds[m.group(1)], m.group(2)) for m in
                        (re.fullmatch(r"(KeyHandle|const char\*|int32_t) (\w+)", a.strip())
                         for a in arguments.split(","))], kinds[result])
    return found


HEADER = header_declarations()


def referenced_functions(body):
    return set(re.findall(r"\brsa_[A-Za-z]+", body))


class Reference(unittest.TestCase):
    """The header and the module definition agree, so either can stand for both below."""

    def test_header_declares_the_eight_functions(self):
        self.assertEqual(sorted(HEADER), sorted(WRAPPERS.values()))

    def test_definition_names_ordinals_and_argument_bytes(self):
        entries = re.findall(r"^\s+(rsa_\w+)@(\d+) @(\d+)$",
                             read(SOURCE, "src", "api", "windows", "qarvex.def"), re.M)
        self.assertEqual([name for name, _, _ in entries], sorted(HEADER))
        for name, size, ordinal in entries:
            with self.subTest(name=name):
                self.assertEqual(int(ordinal), sorted(HEADER).index(name) + 1)
                # Every argument is 32 bits wide on the 32-bit stack.
                self.assertEqual(int(size), 4 * len(HEADER[name][0]))


class Declarations:
    """Mixed into one test class per host language: parse() gives {name: ([(kind, argument
    name or None)], result kind)} and wrappers() gives {wrapper name: (result type, body)}."""

    compares_argument_names = True
    text_wrapper_result = None

    def aliases(self):
        """{name: (function, [(kind, argument name)], result kind)}: further declarations of
        the eight functions under names of their own (a text passed as bytes)."""
        return {}

    def test_every_function_declared_as_in_the_header(self):
        declared = self.parse()
        self.assertEqual(sorted(declared), sorted(HEADER), "missing, extra or renamed functions")
        for name, (arguments, result) in HEADER.items():
            with self.subTest(name=name):
                found_arguments, found_result = declared[name]
                self.assertEqual(len(found_arguments), len(arguments), "argument count")
                self.assertEqual([kind for kind, _ in found_arguments],
                                 [kind for kind, _ in arguments], "argument kinds")
                if self.compares_argument_names:
                    self.assertEqual([n.lower() for _, n in found_arguments],
                                     [n.lower() for _, n in arguments], "argument names")
                self.assertEqual(found_result, result, "result kind")

    def test_each_wrapper_calls_its_function(self):
        wrappers = self.wrappers()
        every = dict(WRAPPERS, **UTF8_WRAPPERS)
        self.assertEqual(sorted(wrappers), sorted(self.wrapper_name(w) for w in every))
        aliases = {name: function for name, (function, _, _) in self.aliases().items()}
        for wrapper, function in every.items():
            with self.subTest(wrapper=wrapper):
                result_type, body = wrappers[self.wrapper_name(wrapper)]
                self.assertEqual({aliases.get(f, f) for f in referenced_functions(body)},
                                 {function})
                if (self.text_wrapper_result and HEADER[function][1] == "text"
                        and wrapper in WRAPPERS):
                    self.assertEqual(result_type, self.text_wrapper_result)

    def test_aliases_declare_the_function_they_name(self):
        # A wrong argument count or kind under another name reaches the same export, and on
        # 32-bit Windows unbalances the stack of the __stdcall call.
        for name, (function, arguments, result) in self.aliases().items():
            with self.subTest(alias=name):
                self.assertIn(function, HEADER)
                expected_arguments, expected_result = HEADER[function]
                self.assertEqual([kind for kind, _ in arguments],
                                 [kind for kind, _ in expected_arguments], "argument kinds")
                self.assertEqual([n.lower() for _, n in arguments],
                                 [n.lower() for _, n in expected_arguments], "argument names")
                self.assertEqual(result, expected_result, "result kind")

    def wrapper_name(self, name):
        return name


def vb_kinds(arguments, result, pointer, bytes_allowed=False):
    """VB has no type names: a handle and an integer are both Long, so the argument names tell
    them apart (and are compared with the header's). ByRef ... As Byte hands over the address
    of a byte array's first element: a text of UTF-8 bytes."""
    parsed = []
    for argument in filter(None, (a.strip() for a in arguments.split(","))):
        match = re.fullmatch(r"ByVal (\w+) As (String|Long)|ByRef (\w+) As (Byte)", argument)
        if match is None or (match.group(4) and not bytes_allowed):
            raise AssertionError(f"not ByVal String or Long: {argument!r}")
        name, kind = (match.group(1), match.group(2)) if match.group(1) else match.group(3, 4)
        parsed.append(("text" if kind in ("String", "Byte") else
                       "handle" if name == "key" else "integer", name))
    return parsed, ("text" if result == pointer and pointer != "Long" else result)


class VisualBasic(Declarations, unittest.TestCase):
    text_wrapper_result = "String"

    @classmethod
    def setUpClass(cls):
        cls.text = read(KIT, "vba", "Qarvex.bas")
        match = re.search(r"^#If VBA7 Then\r\n(.*?)^#Else\r\n(.*?)^#End If\r\n", cls.text,
                          re.M | re.S)
        cls.branches = {"LongPtr": match.group(1), "Long": match.group(2)}
        # Every pair of branches that declares functions: the one above, then the UTF-8 ones.
        cls.declaring = [m.groups() for m in re.finditer(
            r"^#If VBA7 Then\r\n(.*?)^#Else\r\n(.*?)^#End If\r\n", cls.text, re.M | re.S)
            if "Declare" in m.group(1)]

    def declarations(self, branch, pointer):
        found = {}
        for safe, name, arguments, result in re.findall(
                r'^Public Declare (PtrSafe )?Function (\w+) Lib "qarvex\.dll" \((.*)\) As (\w+)'
                r"\r$", branch, re.M):
            self.assertEqual(bool(safe), pointer == "LongPtr", f"PtrSafe on {name}")
            arguments, kind = vb_kinds(arguments, result, pointer)
            if kind == "Long":
                # In VB6 a returned pointer is a Long as well: the header's kind decides.
                kind = "text" if HEADER.get(name, ([], ""))[1] == "text" else (
                    "handle" if name.startswith("rsa_Set") else "integer")
            found[name] = (arguments, kind)
        return found

    def parse(self):
        modern = self.declarations(self.branches["LongPtr"], "LongPtr")
        classic = self.declarations(self.branches["Long"], "Long")
        self.assertEqual(modern, classic, "the VBA 7 and the classic declarations differ")
        return modern

    def test_vba7_pointers_and_sizes_are_longptr(self):
        for pointer, branch in self.branches.items():
            with self.subTest(branch=pointer):
                results = dict(re.findall(r"Function (rsa_\w+) Lib .* As (\w+)\r$", branch, re.M))
                for name, (_, kind) in HEADER.items():
                    self.assertEqual(results[name], pointer if kind == "text" else "Long", name)
                self.assertRegex(branch, rf'Sub CopyFromPointer Lib "kernel32" Alias '
                                 rf'"RtlMoveMemory" \(ByVal destination As String, '
                                 rf"ByVal source As {pointer}, ByVal length As {pointer}\)")
                self.assertRegex(branch, rf"Function lstrlenA Lib \"kernel32\" "
                                 rf"\(ByVal p As {pointer}\) As Long")
                declares = re.findall(r"^(?:Private|Public) Declare .*$", branch, re.M)
                self.assertTrue(all(("PtrSafe" in d) == (pointer == "LongPtr") for d in declares))

    def test_what_the_readme_has_callers_use_is_public(self):
        # The kit's README sends callers of the raw functions to the rsa_ declarations and to
        # TextAt, from modules of their own.
        # The UTF-8 wrappers' own aliases (Alias "rsa_...") stay private to the module.
        declared = [d for d in re.findall(
            r'^(\w+) Declare (?:PtrSafe )?Function (rsa_\w+) Lib "qarvex\.dll"(?! Alias)',
            self.text, re.M)]
        self.assertEqual(sorted(declared), sorted(("Public", name) for name in HEADER
                                                  for _ in self.branches))
        self.assertEqual(re.findall(r"^(\w+) Function TextAt\(ByVal p As (\w+)\) As String\r$",
                                    self.text, re.M),
                         [("Public", "LongPtr"), ("Public", "Long")])

    def wrappers(self):
        return {name: (result, body) for name, result, body in re.findall(
            r"^Public Function (Qarvex\w+)\([^\r\n]*\) As (\w+)\r\n(.*?)^End Function", self.text,
            re.M | re.S) if name != "QarvexLoad"}

    def aliases(self):
        found = {}
        modern, classic = self.declaring[-1]
        for pointer, branch in (("LongPtr", modern), ("Long", classic)):
            declared = {}
            for safe, name, function, arguments, result in re.findall(
                    r'^(?:Private|Public) Declare (PtrSafe )?Function (\w+) Lib "qarvex\.dll" '
                    r'Alias "(\w+)" \((.*)\) As (\w+)\r$', branch, re.M):
                self.assertEqual(bool(safe), pointer == "LongPtr", f"PtrSafe on {name}")
                arguments, kind = vb_kinds(arguments, result, pointer, bytes_allowed=True)
                if kind == "Long":
                    kind = "text" if HEADER.get(function, ([], ""))[1] == "text" else "integer"
                declared[name] = (function, arguments, kind)
            found.setdefault("classic", declared)
            found["modern"] = declared
        self.assertEqual(found["modern"], found["classic"],
                         "the VBA 7 and the classic UTF-8 declarations differ")
        self.assertEqual(len(found["modern"]), 3, "rsa_PuEnc, rsa_Sign and rsa_Check as bytes")
        return found["modern"]

    def test_utf8_conversions_take_pointers_as_longptr(self):
        # In 64-bit Office a pointer declared Long is cut to 32 bits.
        modern, classic = self.declaring[-1]
        self.assertEqual(modern.replace("PtrSafe ", "").replace("LongPtr", "Long"), classic)
        self.assertRegex(modern, r'Function WideCharToMultiByte Lib "kernel32" \(ByVal codePage '
                         r"As Long, ByVal flags As Long, ByVal wide As LongPtr, ByVal wideLength "
                         r"As Long, ByVal bytes As LongPtr, ByVal bytesLength As Long, ByVal "
                         r"defaultChar As LongPtr, ByVal usedDefaultChar As LongPtr\) As Long")
        self.assertRegex(modern, r'Function MultiByteToWideChar Lib "kernel32" \(ByVal codePage '
                         r"As Long, ByVal flags As Long, ByVal bytes As LongPtr, ByVal bytesLength "
                         r"As Long, ByVal wide As LongPtr, ByVal wideLength As Long\) As Long")
        self.assertTrue(all("PtrSafe" in d for d in re.findall(r"^.*Declare .*$", modern, re.M)))
        self.assertIn("Private Const CP_UTF8 As Long = 65001\r\n", self.text)


class Pascal(Declarations, unittest.TestCase):
    text_wrapper_result = "AnsiString"
    KINDS = {"TKeyHandle": "handle", "PAnsiChar": "text", "LongInt": "integer"}

    @classmethod
    def setUpClass(cls):
        cls.text = read(KIT, "delphi", "Qarvex.pas")

    def parse(self):
        self.assertRegex(self.text, r"\{\$IFDEF MSWINDOWS\}\s+QarvexLibrary = 'qarvex\.dll';")
        self.assertRegex(self.text, r"TKeyHandle = Cardinal;")
        found = {}
        # An unknown type stays as it is written, and so differs from every kind.
        for name, arguments, result, convention in re.findall(
                r"^function (rsa_\w+)\(([^)]*)\): (\w+); (.*); external QarvexLibrary;$",
                self.text, re.M):
            self.assertEqual(convention, "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}", name)
            parsed = []
            for group in arguments.split(";"):
                names, kind = group.split(":")
                parsed += [(self.KINDS.get(kind.strip(), kind.strip()), n.strip())
                           for n in names.split(",")]
            found[name] = (parsed, self.KINDS.get(result, result))
        return found

    def wrappers(self):
        implementation = self.text.split("\nimplementation\n", 1)[1]
        return {name: (result, body) for name, result, body in re.findall(
            r"^function (Qarvex\w+)\(.*?\): (\w+);\nbegin\n(.*?)^end;", implementation,
            re.M | re.S)}


class DotNet(Declarations, unittest.TestCase):
    text_wrapper_result = "string"
    RESULTS = {"uint": "handle", "IntPtr": "text", "int": "integer"}
    ARGUMENTS = {"uint": "handle", "[MarshalAs(UnmanagedType.LPStr)] string": "text",
                 "int": "integer"}

    @classmethod
    def setUpClass(cls):
        cls.text = re.sub(r"\s+", " ", read(KIT, "dotnet", "Qarvex.cs"))

    def parse(self):
        self.assertIn('private const string Library = "qarvex";', self.text)
        found = {}
        for attribute, result, name, arguments in re.findall(
                r"\[DllImport\(([^]]*)\)\] public static extern (\S+) (\w+)\((.*?)\);",
                self.text):
            self.assertEqual(attribute, "Library, CallingConvention = CallingConvention.StdCall, "
                             "CharSet = CharSet.Ansi, ExactSpelling = true", name)
            # A string result would make the marshaller free the library's text.
            self.assertNotEqual(result, "string", name)
            parsed = []
            for argument in arguments.split(","):
                kind, argument_name = argument.strip().rsplit(" ", 1)
                parsed.append((self.ARGUMENTS.get(kind, kind), argument_name))
            found[name] = (parsed, self.RESULTS.get(result, result))
        return found

    def aliases(self):
        found = {}
        for attribute, result, name, arguments in re.findall(
                r"\[DllImport\(([^]]*)\)\] private static extern (\S+) (\w+)\((.*?)\);",
                self.text):
            # The loader's own imports from Windows are not aliases of the library.
            if not attribute.startswith("Library"):
                continue
            function = re.search(r'EntryPoint = "(\w+)"', attribute)
            self.assertIsNotNone(function, f"{name} names no entry point")
            self.assertIn("CallingConvention = CallingConvention.StdCall", attribute, name)
            self.assertIn("ExactSpelling = true", attribute, name)
            self.assertNotEqual(result, "string", name)
            parsed = []
            for argument in arguments.split(","):
                kind, argument_name = argument.strip().rsplit(" ", 1)
                # A byte array reaches the library as a pointer to its first byte.
                parsed.append(("text" if kind == "byte[]" else self.ARGUMENTS.get(kind, kind),
                               argument_name))
            found[name] = (function.group(1), parsed, self.RESULTS.get(result, result))
        self.assertEqual(len(found), 3, "rsa_PuEnc, rsa_Sign and rsa_Check as bytes")
        return found

    def wrapper_name(self, name):
        return name[len("Qarvex"):]

    def wrappers(self):
        found = {}
        for match in re.finditer(r"public static (?!extern)(\w+) (\w+)\([^)]*\) \{", self.text):
            depth, at = 1, match.end()
            while depth:
                depth += {"{": 1, "}": -1}.get(self.text[at], 0)
                at += 1
            found[match.group(2)] = (match.group(1), self.text[match.end():at])
        return found


class Python(Declarations, unittest.TestCase):
    compares_argument_names = False  # ctypes takes its arguments by position only

    @classmethod
    def setUpClass(cls):
        path = os.path.join(KIT, "python", "qarvex.py")
        spec = importlib.util.spec_from_file_location("qarvex_kit", path)
        cls.module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.module)
        with open(path, encoding="ascii") as f:
            cls.tree = ast.parse(f.read())
            f.seek(0)
            cls.source = f.read()

    def parse(self):
        import ctypes
        kinds = {ctypes.c_uint32: "handle", ctypes.c_char_p: "text", ctypes.c_int32: "integer"}
        return {name: ([(kinds.get(a, a), None) for a in arguments], kinds.get(result, result))
                for name, (arguments, result) in self.module.SIGNATURES.items()}

    def test_loader_by_platform(self):
        # stdcall on 32-bit Windows needs WinDLL; elsewhere the C convention.
        import ctypes
        from unittest import mock
        for windows, loader in ((True, "WinDLL"), (False, "CDLL")):
            with self.subTest(windows=windows), \
                    mock.patch.object(self.module, "_WINDOWS", windows), \
                    mock.patch.object(ctypes, "WinDLL", create=True) as win_dll, \
                    mock.patch.object(ctypes, "CDLL") as c_dll:
                self.module._load("library")
                used = {"WinDLL": win_dll, "CDLL": c_dll}
                used[loader].assert_called_once_with("library")
                self.assertFalse(used["CDLL" if windows else "WinDLL"].called)

    def wrapper_name(self, name):
        return snake(name)

    def wrappers(self):
        methods = next(node for node in self.tree.body
                       if isinstance(node, ast.ClassDef) and node.name == "Qarvex").body
        return {node.name: (None, ast.get_source_segment(self.source, node)) for node in methods
                if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")}


if __name__ == "__main__":
    unittest.main()
