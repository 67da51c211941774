"""Which file the kit's Python module loads on Windows. Python 3.8 and later look for a DLL named
without a folder in neither PATH nor the current folder, so the module must always hand the
loader a full path: the DLL beside the module, else the kit's folder of this Python's bitness,
else a clear error, never a bare "qarvex.dll". Run here with the Windows branch selected and the
loader replaced by one that records the path; the kit's layout is made in a scratch folder.

usage: test_python_loading.py [unittest arguments]
environment: QARVEX_SOURCE_DIR (the repository)
"""
import importlib.util
import os
import shutil
import tempfile
import types
import unittest
from pathlib import Path

MODULE = Path(os.environ["QARVEX_SOURCE_DIR"]) / "kit" / "windows" / "python" / "qarvex.py"


class FakeDll:
    """Takes the argument and result types the module sets on each function."""

    def __getattr__(self, name):
        function = types.SimpleNamespace()
        setattr(self, name, function)
        return function


class WindowsLoading(unittest.TestCase):
    def setUp(self):
        self.kit = Path(tempfile.mkdtemp(prefix="qarvex-python-loading-"))
        self.addCleanup(shutil.rmtree, self.kit)
        (self.kit / "python").mkdir()
        shutil.copyfile(MODULE, self.kit / "python" / "qarvex.py")
        self.loaded = []

    def module(self, bits):
        spec = importlib.util.spec_from_file_location("qarvex_under_test",
                                                      self.kit / "python" / "qarvex.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module._WINDOWS, module._64_BIT = True, bits == 64

        def load(path):
            self.loaded.append(path)
            return FakeDll()

        module._load = load
        return module

    def place(self, *folders):
        for folder in folders:
            (self.kit / folder).mkdir(exist_ok=True)
            (self.kit / folder / "qarvex.dll").write_bytes(b"MZ")

    def test_default_file_by_layout_and_bitness(self):
        cases = [  # (DLLs present, Python's bits, the file loaded)
            (["python"], 64, "python"),
            (["python"], 32, "python"),
            (["x64", "x86"], 64, "x64"),
            (["x64", "x86"], 32, "x86"),
            (["python", "x64", "x86"], 64, "python"),
        ]
        for present, bits, expected in cases:
            with self.subTest(present=present, bits=bits):
                self.loaded.clear()
                for folder in ("python", "x64", "x86"):
                    (self.kit / folder / "qarvex.dll").unlink(missing_ok=True)
                self.place(*present)
                self.module(bits).Qarvex()
                self.assertEqual(self.loaded, [str(self.kit / expected / "qarvex.dll")])

    def test_no_dll_found_is_an_error_naming_where_it_looked(self):
        # The kit folder of the other bitness does not count; nothing is loaded by bare name.
        self.place("x86")
        with self.assertRaises(FileNotFoundError) as caught:
            self.module(64).Qarvex()
        self.assertEqual(self.loaded, [])
        self.assertIn(str(self.kit / "x64"), str(caught.exception))

    def test_relative_path_is_taken_from_the_current_folder(self):
        self.place("x86")
        cwd = os.getcwd()
        self.addCleanup(os.chdir, cwd)
        os.chdir(self.kit)
        module = self.module(32)
        module.Qarvex(Path("x86") / "qarvex.dll")
        module.Qarvex(r"C:\elsewhere\qarvex.dll")  # not here: handed over as it is
        self.assertEqual(self.loaded, [str(self.kit / "x86" / "qarvex.dll"),
                                       r"C:\elsewhere\qarvex.dll"])


if __name__ == "__main__":
    unittest.main()
