#!/usr/bin/env bash
# The Wine tests (tests/windows/test_wine.py) against the 32-bit DLL of the build tree BUILD,
# under the emulated 32-bit Wine of tools/win32/emu.sh, made once in BUILD/win32-emu. The host
# program is the 32-bit one, which checks the stack pointer across every call of the DLL.
#
#   tools/win32/run-tests.sh BUILD [TEST GROUP...]      all groups when none is named
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
shift
emu=$build/win32-emu
windows=$build/windows

"$src/tools/win32/emu.sh" "$emu" setup
# Installing packages may have cleared the binfmt_misc entry since the last run.
"$src/tools/win32/emu.sh" "$emu" binfmt

# The build tree is shared with the i386 system at the same path, so the test files (in a
# scratch folder inside it) and the programs have the same names on both sides. Not inside
# win32-emu: that may be a link to a system made elsewhere, whose folders the tests would name
# by the link's target, outside what the i386 system sees.
scratch=$build/win32-scratch
rm -rf "$scratch"
mkdir -p "$scratch"
run=("$src/tools/win32/emu.sh" "$emu" run "$build")
export TMPDIR=$scratch WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
    QARVEX_WINE_SYSTEM="$(printf '%q ' "${run[@]}")" \
    QARVEX_WINE="$(printf '%q ' "${run[@]}") /usr/lib/wine/wine" QARVEX_MACHINE=i686 \
    QARVEX_DLL=$windows/i686/qarvex.dll QARVEX_CLI=$windows/i686/cli/qarvex.exe \
    QARVEX_HOST=$windows/host-i686/qarvex_host.exe \
    QARVEX_FILE_PROBE=$windows/host-i686/qarvex_file_probe.exe \
    QARVEX_TEST_DATA=$src/tests/data QARVEX_WINDOWS_DATA=$src/tests/windows/data \
    QARVEX_KIT=$build/dist/qarvex-$(sed -n 's/^#define QARVEX_VERSION_STRING "\(.*\)"$/\1/p' \
        "$src/include/qarvex.h")-windows.zip

# One wineserver for the whole run: each Wine process under emulation takes seconds to start,
# and a server that ended would make the next one start the Wine services again. It keeps the
# mount namespace of the run that started it until it is told to end (or, should this script
# be killed, until it has had no client for five minutes).
"${run[@]}" /usr/lib/wine/wineserver -p300
trap '"${run[@]}" /usr/lib/wine/wineserver -k || true; rm -rf "$scratch"' EXIT
/usr/bin/python3 "$src/tests/windows/test_wine.py" -v "$@"
