#!/usr/bin/env python3
"""Makes the Windows kit: one zip with both DLLs (stripped), their import libraries, module
definitions and command lines, the header, the host declarations of kit/windows/, LICENSE,
CHANGELOG.md and the security notes (docs/security.md).

usage: windows_kit.py --source DIR --i686 BUILD --x86_64 BUILD --output ZIP
BUILD is a MinGW-w64 build tree of the library and the command line (qarvex.dll, qarvex.lib,
cli/qarvex.exe)."""
import argparse
import os
import shutil
import subprocess
import tempfile
import zipfile

# Kit folder -> MinGW-w64 target of the build that fills it.
ARCHITECTURES = {"x86": "i686", "x64": "x86_64"}
KIT_SOURCES = ["README.md", "vba/Qarvex.bas", "delphi/Qarvex.pas", "dotnet/Qarvex.cs",
               "python/qarvex.py"]


def stripped(binary, target, scratch):
    """A copy of binary without debug sections or symbol table: neither is needed to load or
    call it, and together they are more than half of its size."""
    copy = os.path.join(scratch, f"{target}-{os.path.basename(binary)}")
    shutil.copyfile(binary, copy)
    subprocess.run([f"{target}-w64-mingw32-strip", "--strip-all", copy], check=True)
    return copy


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--i686", required=True)
    parser.add_argument("--x86_64", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    builds = {"i686": args.i686, "x86_64": args.x86_64}
    source = args.source

    entries = []  # (name in the zip, file)
    with tempfile.TemporaryDirectory() as scratch:
        for folder, target in ARCHITECTURES.items():
            build = builds[target]
            # The 32-bit definition carries the stdcall decorations the import library keeps;
            # the 64-bit build writes its undecorated copy into its tree.
            definition = (os.path.join(source, "src", "api", "windows", "qarvex.def")
                          if target == "i686" else os.path.join(build, "qarvex.def"))
            entries += [
                (f"{folder}/qarvex.dll", stripped(os.path.join(build, "qarvex.dll"), target,
                                                  scratch)),
                (f"{folder}/qarvex.lib", os.path.join(build, "qarvex.lib")),
                (f"{folder}/qarvex.def", definition),
                (f"{folder}/qarvex.exe", stripped(os.path.join(build, "cli", "qarvex.exe"),
                                                  target, scratch)),
            ]
        entries.append(("include/qarvex.h", os.path.join(source, "include", "qarvex.h")))
        entries += [(name, os.path.join(source, "kit", "windows", name)) for name in KIT_SOURCES]
        entries += [(name, os.path.join(source, name)) for name in ("LICENSE", "CHANGELOG.md")]
        # What a host must never tell about a failed decryption, among the rest.
        entries.append(("security.md", os.path.join(source, "docs", "security.md")))

        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        partial = args.output + ".partial"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as kit:
            for name, path in entries:
                kit.write(path, name)
        os.replace(partial, args.output)


if __name__ == "__main__":
    main()
