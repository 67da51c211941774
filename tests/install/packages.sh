#!/usr/bin/env bash
# make test-packages: the three Debian packages of make package installed together with dpkg -i
# into a fresh Debian 12 system (tools/fresh/bookworm-root.sh, in build-fresh/packages) and into
# the Debian 13 system of make test-openssl35 (build-openssl35/trixie, made if missing), then
# used and removed there (packages-inside.sh). Root, and Debian's mirror for the tools the checks
# use inside each system.
#   tests/install/packages.sh DEBDIR [bookworm|trixie]...
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
debs=$(realpath "$1")
shift
systems=("$@")
[ "${#systems[@]}" -gt 0 ] || systems=(bookworm trixie)
version=$(sed -n 's/^#define QARVEX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
    "$src/include/qarvex.h" | paste -sd.)
arch=$(dpkg --print-architecture)

for system in "${systems[@]}"; do
    case "$system" in
    bookworm)
        root=$src/build-fresh/packages
        tool=("$src/tools/fresh/bookworm-root.sh")
        ;;
    trixie)
        root=$src/build-openssl35/trixie
        tool=("$src/tools/debian-root.sh" trixie)
        ;;
    *)
        echo "unknown system $system (bookworm, trixie)" >&2
        exit 2
        ;;
    esac
    "${tool[@]}" "$root"
    [ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
    work=$root/root/packages-test
    rm -rf "$work"
    mkdir -p "$work/consumer"
    for package in libqarvex1 libqarvex-dev qarvex; do
        cp "$debs/${package}_${version}_$arch.deb" "$work/"
    done
    cp "$src/examples/c/roundtrip.c" "$src/tests/install/packages-inside.sh" "$work/"
    cp "$src/tests/install/consumer/CMakeLists.txt" "$work/consumer/"
    echo "== $system"
    "${tool[@]}" "$root" run /bin/sh -c "cd /root/packages-test && ./packages-inside.sh $version"
done
