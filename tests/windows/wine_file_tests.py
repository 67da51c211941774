"""The Windows file write under Wine, through the file probe (qarvex_file_probe): the names of
its temporary and backup files, volumes without hard links, an old file that cannot be put back,
the folder flush, and the rules for reparse points and access lists that Wine cannot show on a
file of its own (it keeps neither reparse tags other than links nor access lists on files), run
on the probe's copy of the platform layer's functions. Imported by test_wine.py, which runs it
with the same environment (see there).

The faults are the probe's (file_faults.h): it replaces its own imports of CreateHardLinkW,
MoveFileExW, SetFileInformationByHandle and FlushFileBuffers, so the library runs unchanged.
"""
import os
import shlex
import shutil
import stat
import tempfile
import unittest
from pathlib import Path

from wine_run import run_windows

__all__ = ["PairNames", "NoHardLinks", "FailedUndo", "FolderFlush", "ReparseTags",
           "CarriedAccessLists"]

WINE = shlex.split(os.environ["QARVEX_WINE"])
FILE_PROBE = Path(os.environ["QARVEX_FILE_PROBE"])

WORK = None
NEW_PUBLIC = b"new public\n"
NEW_PRIVATE = b"new private\n"


def setUpModule():
    global WORK
    WORK = Path(tempfile.mkdtemp(prefix="qarvex-wine-files-"))
    (WORK / "public.bin").write_bytes(NEW_PUBLIC)
    (WORK / "private.bin").write_bytes(NEW_PRIVATE)


def tearDownModule():
    shutil.rmtree(WORK)


def win(path):
    """The Windows name of a Linux path (Wine maps the Linux root to drive Z:)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def probe(*args):
    return run_windows([*WINE, str(FILE_PROBE), *map(str, args)], 600)


def contents():
    return win(WORK / "public.bin"), win(WORK / "private.bin")


def folder_with_old_pair():
    folder = Path(tempfile.mkdtemp(dir=WORK))
    (folder / "pub.pem").write_bytes(b"old public\n")
    (folder / "priv.pem").write_bytes(b"old private\n")
    return folder


def files(folder):
    """Each file's name and bytes."""
    return {p.name: p.read_bytes() for p in folder.iterdir()}


class PairNames(unittest.TestCase):
    """Temporary and backup names never take a target's name, whatever the targets are called:
    one-character names (which the old names could equal) and names of the library's own form.
    Each round starts from an old public file alone or from no files; every call must answer
    success with both new files and nothing else left in the folder."""

    ROUNDS = "60"

    def test_targets_of_every_kind_of_name(self):
        for public, private in (("a", "b"), ("B", "a"), ("~QX00000.TMP", "~qx00001.tmp"),
                                ("pub.pem", "~QXA0B1C.TMP"), ("x", "~")):
            for start in ("old-public", "none"):
                with self.subTest(public=public, private=private, start=start):
                    folder = Path(tempfile.mkdtemp(dir=WORK))
                    result = probe("rounds", self.ROUNDS, start, win(folder) + "\\" + public,
                                   win(folder) + "\\" + private, *contents())
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.decode().split(),
                                     ["rounds", self.ROUNDS, "answered-0", "0", "broken", "0",
                                      "leftovers", "0"])


class NoHardLinks(unittest.TestCase):
    """A volume without hard links (CreateHardLinkW fails as on FAT and exFAT): the old public
    file is kept as a copy, and the public path holds a file at every rename of the call."""

    def faults(self, words, folder):
        return probe("faults", words, win(folder / "pub.pem"), win(folder / "priv.pem"),
                     *contents())

    def test_pair_replaced_and_public_path_never_empty(self):
        folder = folder_with_old_pair()
        result = self.faults("nolinks", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("public-missing 0", result.stdout.decode())
        self.assertEqual(files(folder), {"pub.pem": NEW_PUBLIC, "priv.pem": NEW_PRIVATE})

    def test_second_file_failing_puts_the_old_public_file_back(self):
        folder = folder_with_old_pair()
        result = self.faults("nolinks,private=1", folder)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("public-missing 0", result.stdout.decode())
        self.assertEqual(files(folder), {"pub.pem": b"old public\n", "priv.pem": b"old private\n"})


class FailedUndo(unittest.TestCase):
    """The private file cannot be put in place and then the old public file cannot be put back
    either (renames onto the public path fail from the second one on). The call never answers
    failure over a new public file beside the old private one with the new private key gone."""

    def faults(self, words, folder):
        return probe("faults", words, win(folder / "pub.pem"), win(folder / "priv.pem"),
                     *contents())

    def test_second_try_of_the_private_file_completes_the_pair(self):
        for links in ("", "nolinks,"):
            with self.subTest(links=links or "links"):
                folder = folder_with_old_pair()
                result = self.faults(links + "private=1-1,public=2", folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(files(folder), {"pub.pem": NEW_PUBLIC, "priv.pem": NEW_PRIVATE})

    def test_new_pair_left_whole_when_nothing_more_can_be_done(self):
        for links in ("", "nolinks,"):
            with self.subTest(links=links or "links"):
                folder = folder_with_old_pair()
                result = self.faults(links + "private=1,public=2", folder)
                self.assertEqual(result.returncode, 1, result.stderr)
                left = files(folder)
                self.assertEqual(left.pop("pub.pem"), NEW_PUBLIC)
                self.assertEqual(left.pop("priv.pem"), b"old private\n")
                # The new private key (owner-only) and the old public file, each under a
                # temporary name.
                self.assertEqual(sorted(left.values()), [NEW_PRIVATE, b"old public\n"])
                for name, content in left.items():
                    self.assertRegex(name, r"^~QX[0-9A-Z]{5}\.TMP$")
                    if content == NEW_PRIVATE:
                        # Wine maps the owner-only list to permission bits: none for others.
                        mode = stat.S_IMODE((folder / name).stat().st_mode)
                        self.assertEqual(mode & 0o007, 0)


class FolderFlush(unittest.TestCase):
    """Each target's folder is flushed after the pair is in place, through the folder handle
    held from the start (the probe records the final path of every folder flushed)."""

    def test_each_targets_folder_is_flushed(self):
        public_folder = Path(tempfile.mkdtemp(dir=WORK))
        private_folder = Path(tempfile.mkdtemp(dir=WORK))
        result = probe("faults", "none", win(public_folder / "pub.pem"),
                       win(private_folder / "priv.pem"), *contents())
        self.assertEqual(result.returncode, 0, result.stderr)
        synced = [line.split(" ", 1)[1].lower() for line in result.stdout.decode().splitlines()
                  if line.startswith("synced ")]
        self.assertEqual(synced, ["\\\\?\\" + win(public_folder).lower(),
                                  "\\\\?\\" + win(private_folder).lower()])

    def test_relative_paths_while_the_current_folder_changes(self):
        # The current folder is the targets' when the call starts and its parent from the first
        # rename on: the folder flushed is still the one the paths named.
        folder = Path(tempfile.mkdtemp(dir=WORK))
        result = probe("faults", "in=" + win(folder), "pub.pem", "priv.pem", *contents())
        self.assertEqual(result.returncode, 0, result.stderr)
        synced = [line.split(" ", 1)[1].lower() for line in result.stdout.decode().splitlines()
                  if line.startswith("synced ")]
        self.assertEqual(synced, ["\\\\?\\" + win(folder).lower()] * 2)
        self.assertEqual(files(folder), {"pub.pem": NEW_PUBLIC, "priv.pem": NEW_PRIVATE})


class ReparseTags(unittest.TestCase):
    """Which reparse tags the write takes for the file's own storage (replaced like any file)
    and which for a link it did not resolve (refused). Wine sets no tag but its links' on a
    file, so the rule is run as the probe has it."""

    def test_classification(self):
        expected = {"9000001A": "file",   # IO_REPARSE_TAG_CLOUD
                    "9000101A": "file",   # IO_REPARSE_TAG_CLOUD_1
                    "9000601A": "file",   # IO_REPARSE_TAG_CLOUD_6 (OneDrive)
                    "9000F01A": "file",   # IO_REPARSE_TAG_CLOUD_F
                    "80000013": "file",   # IO_REPARSE_TAG_DEDUP
                    "80000017": "file",   # IO_REPARSE_TAG_WOF
                    "A000000C": "link",   # IO_REPARSE_TAG_SYMLINK
                    "A0000003": "link",   # IO_REPARSE_TAG_MOUNT_POINT
                    "8000001B": "link",   # IO_REPARSE_TAG_APPEXECLINK
                    "A000001D": "link",   # IO_REPARSE_TAG_LX_SYMLINK
                    "9000001B": "link",   # not a cloud tag: one past it
                    "9001001A": "link",   # a cloud tag with a bit outside the numbering nibble
                    "00000000": "link"}
        result = probe("reparse-tags", *expected)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = dict(line.split() for line in result.stdout.decode().splitlines())
        self.assertEqual(seen, expected)


class CarriedAccessLists(unittest.TestCase):
    """The access list a new public file takes over from the one it replaces. Wine keeps no
    access list on a file (it maps one to Unix permission bits), so the list is built from SDDL
    by the probe's copy of the rule: explicit entries always, inheritance as it was. Wine's SDDL
    writer gives back the spelling it was given, which the expected lists use."""

    USER = "S-1-5-21-1-2-3-1001"

    def carry(self, old, fresh):
        result = probe("acl-carry", old, fresh)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def test_rules(self):
        user = self.USER
        cases = [
            ("explicit entry with inheritance left on",
             f"D:AI(A;;FR;;;{user})(A;ID;FA;;;SY)", "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)",
             f"D:AI(A;;FR;;;{user})(A;ID;FA;;;SY)(A;ID;FA;;;BA)"),
            ("explicit deny and allow keep their order before the folder's entries",
             f"D:AI(D;;FW;;;{user})(A;;FR;;;{user})(A;ID;FA;;;SY)", "D:AI(A;ID;FA;;;BA)",
             f"D:AI(D;;FW;;;{user})(A;;FR;;;{user})(A;ID;FA;;;BA)"),
            ("protected list passes whole",
             f"D:P(A;;FA;;;SY)(A;;FR;;;{user})", "D:AI(A;ID;FA;;;BA)",
             f"D:P(A;;FA;;;SY)(A;;FR;;;{user})"),
            ("explicit entries only, a folder giving nothing",
             f"D:(A;;FR;;;{user})", "D:", f"D:(A;;FR;;;{user})"),
            ("protected list with entries once inherited passes whole",
             f"D:PAI(A;;FR;;;{user})(A;ID;FA;;;SY)", "D:AI(A;ID;FA;;;BA)",
             f"D:PAI(A;;FR;;;{user})(A;ID;FA;;;SY)"),
            ("nothing explicit", "D:AI(A;ID;FA;;;SY)", "D:AI(A;ID;FA;;;BA)", "folder's"),
        ]
        for label, old, fresh, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.carry(old, fresh), expected)


if __name__ == "__main__":
    unittest.main()
