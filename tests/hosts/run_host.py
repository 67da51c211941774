"""Builds a round-trip host program over the kit's own declarations (kit/windows/) and runs it
against the Linux library.

usage: run_host.py pascal|dotnet SOURCE_DIR LIBRARY WORK_DIR
pascal: the Delphi unit and RoundTrip.pas with Free Pascal in Delphi mode; dotnet: the C#
class and RoundTrip.cs with Mono's mcs, run with mono. Compiler warnings are errors. The
program's UTF-8 texts are exchanged with openssl through a folder (utf8_peer)."""
import os
import shutil
import subprocess
import sys

import utf8_peer

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    language, source, library, work = sys.argv[1:5]
    kit = os.path.join(source, "kit", "windows")
    library_dir = os.path.dirname(os.path.abspath(library))
    build = os.path.join(work, language)
    keys = os.path.join(work, language + "-keys")
    utf8 = os.path.join(work, language + "-utf8")
    utf8_peer.prepare(utf8)
    for folder in (build, keys):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    if language == "pascal":
        program = os.path.join(build, "roundtrip")
        compile_command = ["fpc", "-Mdelphi", "-B", "-Sew", "-vwn", f"-FU{build}",
                           f"-Fu{os.path.join(kit, 'delphi')}", f"-Fl{library_dir}",
                           f"-o{program}", os.path.join(HERE, "RoundTrip.pas")]
        run_command = [program, keys, utf8]
    elif language == "dotnet":
        program = os.path.join(build, "RoundTrip.exe")
        compile_command = ["mcs", "-warnaserror+", f"-out:{program}",
                           os.path.join(kit, "dotnet", "Qarvex.cs"),
                           os.path.join(HERE, "RoundTrip.cs")]
        run_command = ["mono", "--debug", program, keys, utf8]
    else:
        sys.exit(f"unknown host language {language}")

    subprocess.run(compile_command, check=True)
    # The library is found by its folder, as an installed one is by the loader's own search.
    environment = dict(os.environ, LD_LIBRARY_PATH=os.pathsep.join(
        filter(None, [library_dir, os.environ.get("LD_LIBRARY_PATH")])))
    status = subprocess.run(run_command, env=environment).returncode
    if status != 0:
        sys.exit(status)
    faults = utf8_peer.judge(utf8)
    for fault in faults:
        print("FAILED:", fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
