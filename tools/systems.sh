#!/usr/bin/env bash
# Makes, all at once, the systems that the runs against other libcrypto versions, the 32-bit
# DLL run and the package installs need: the Debian 13 and Debian unstable systems of
# tools/debian-root.sh, the i386 Wine of tools/win32/emu.sh and the fresh Debian 12 system of
# tools/fresh/bookworm-root.sh. They live in separate folders and spend most of their time on the
# network and under emulation, so they overlap well with each other and with a build. Systems
# already made are left as they are. Each one's output goes to a log beside its folder; a
# failure prints the end of its log.
#
#   tools/systems.sh BUILD        BUILD: the build tree of `make test-win32`
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
cd "$src"

names=() pids=() logs=()
start() {
    local name=$1 log=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 &
    names+=("$name") pids+=($!) logs+=("$log")
}
# The Debian 13 system with its own MinGW-w64, Wine and clang-cl (tools/deps/windows.txt and
# windows-link.txt) added, for make test-windows-trixie, and its packaging tools
# (tools/deps/package.txt), for make test-package-trixie.
start "Debian 13 (OpenSSL 3.5)" build-openssl35/trixie.log /bin/sh -c '
    tools/debian-root.sh trixie build-openssl35/trixie &&
    tools/debian-root.sh trixie build-openssl35/trixie run \
        /src/tools/install-deps.sh windows windows-link package'
start "Debian unstable (OpenSSL 4.0)" build-openssl40/sid.log \
    tools/debian-root.sh sid build-openssl40/sid
start "i386 Wine" "$build/win32-emu.log" tools/win32/emu.sh "$build/win32-emu" setup
start "Debian 12 (fresh, for the packages)" build-fresh/packages.log \
    tools/fresh/bookworm-root.sh build-fresh/packages

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "${names[$i]}: ready (${SECONDS} s since the start)"
    else
        echo "${names[$i]}: failed; the end of ${logs[$i]}:" >&2
        tail -n 30 "${logs[$i]}" >&2
        failed=1
    fi
done
exit "$failed"
