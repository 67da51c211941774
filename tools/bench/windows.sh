#!/usr/bin/env bash
# qarvex.dll against raw CryptoAPI doing the same work, in one process under Wine
# (bench/windows/qarvex_bench_windows.cpp): the 64-bit DLL under the 64-bit Wine, and with
# QARVEX_BENCH_WIN32=1 also the 32-bit DLL under the emulated 32-bit Wine of tools/win32/emu.sh
# (made once in BUILD/win32-emu), with QARVEX_BENCH_WIN32_ROUNDS rounds (default 5): it runs
# many times slower there.
#
#   tools/bench/windows.sh BUILD [ROUNDS]     ROUNDS of the 64-bit run, 15 when not given
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
rounds=${2:-15}
windows=$build/windows
work=$build/bench-windows
keys=$work/keys
mkdir -p "$keys"

# The same keys for every run: made once, PKCS #1 and SubjectPublicKeyInfo.
for bits in 2048 3072; do
    if [ ! -s "$keys/rsa$bits.pub.pem" ]; then
        openssl genrsa -traditional -out "$keys/rsa$bits.pem" "$bits" 2>/dev/null
        openssl rsa -in "$keys/rsa$bits.pem" -pubout -out "$keys/rsa$bits.pub.pem" 2>/dev/null
    fi
done

win() { echo "Z:$(realpath "$1" | tr / '\\')"; }

export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
echo "## qarvex.dll x86_64, $(/usr/lib/wine/wine64 --version) (64-bit), $rounds rounds"
WINEPREFIX=$work/wineprefix /usr/lib/wine/wine64 "$windows/host/qarvex_bench_windows.exe" \
    "$(win "$windows/x86_64/qarvex.dll")" "$(win "$keys")" "$rounds"
WINEPREFIX=$work/wineprefix /usr/lib/wine/wineserver -k || true

if [ "${QARVEX_BENCH_WIN32:-0}" = 1 ]; then
    emu=$build/win32-emu
    "$src/tools/win32/emu.sh" "$emu" setup
    "$src/tools/win32/emu.sh" "$emu" binfmt
    run=("$src/tools/win32/emu.sh" "$emu" run "$build")
    win32_rounds=${QARVEX_BENCH_WIN32_ROUNDS:-5}
    echo
    echo "## qarvex.dll i686 under qemu's user-mode emulation, 32-bit Wine, $win32_rounds rounds"
    WINEPREFIX=$work/wineprefix-i686 "${run[@]}" /usr/lib/wine/wine \
        "$windows/host-i686/qarvex_bench_windows.exe" "$(win "$windows/i686/qarvex.dll")" \
        "$(win "$keys")" "$win32_rounds" 200
    WINEPREFIX=$work/wineprefix-i686 "${run[@]}" /usr/lib/wine/wineserver -k || true
fi
