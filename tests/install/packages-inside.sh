#!/bin/sh
# Runs inside a Debian system (see packages.sh), as root, from the folder holding the three
# packages, roundtrip.c and consumer/: installs the packages with dpkg -i, uses them as a
# developer and a user would, removes them, and finds the system's files as they were before.
set -eu
here=$(pwd)
version=$1
fail() {
    # shellcheck disable=SC1091 # the system's own file
    echo "FAIL ($(. /etc/os-release && echo "$PRETTY_NAME")): $*" >&2
    exit 1
}
export DEBIAN_FRONTEND=noninteractive

# The tools the checks use, and what the packages depend on outside themselves, from the
# system's own mirror; then nothing else is installed until the packages are removed.
depends=$(for deb in ./*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
    sed 's/^ *//; s/ .*//' | grep -v '^libqarvex' | sort -u)
apt-get -qq update
# shellcheck disable=SC2086 # one word per package
apt-get -qq install -y --no-install-recommends gcc libc6-dev pkg-config cmake make man-db \
    $depends >/dev/null
triplet=$(gcc -print-multiarch)

# Every path of the system but the ones that change on their own (the package database, caches,
# logs) and this test's folder.
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /root -o -path /src -o -path /var/lib/dpkg -o -path /var/lib/apt \
        -o -path /var/cache -o -path /var/log \) -prune -o -print | sort
}
snapshot >"$here/before.txt"

dpkg -i ./libqarvex1_*.deb ./libqarvex-dev_*.deb ./qarvex_*.deb >/dev/null

# dpkg's ldconfig trigger put the library in the dynamic linker's cache.
# (/lib is /usr/lib on a merged-/usr system, so the cache may name either.)
ldconfig -p | grep -Eq "libqarvex\.so\.1 .* => (/usr)?/lib/$triplet/libqarvex\.so\.1\$" ||
    fail "libqarvex.so.1 is not in the dynamic linker's cache"

# The command line and its manual page.
[ "$(qarvex --version)" = "qarvex $version" ] || fail "qarvex --version: $(qarvex --version)"
[ "$(man -w qarvex)" = /usr/share/man/man1/qarvex.1.gz ] || fail "man -w qarvex: $(man -w qarvex)"
MANWIDTH=80 man -P cat qarvex 2>/dev/null | grep -Eq '^ +qarvex +- ' || fail "man qarvex shows no NAME line"
whatis qarvex >/dev/null || fail "whatis does not know qarvex"

# The C example built with pkg-config, native and as a cross build for this architecture sees
# it (its pkg-config looks in the multiarch folder only), and with find_package; each program
# runs its round trip with the system's library.
[ "$(pkg-config --modversion qarvex)" = "$version" ] || fail "pkg-config --modversion qarvex"
[ "$(pkg-config --variable=libdir qarvex)" = "/usr/lib/$triplet" ] ||
    fail "qarvex.pc libdir: $(pkg-config --variable=libdir qarvex)"
[ "$(PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig pkg-config --modversion qarvex)" = "$version" ] ||
    fail "qarvex.pc is not in /usr/lib/$triplet/pkgconfig"
run() {
    program=$1
    loaded=$(ldd "$program" | awk '$1 == "libqarvex.so.1" { print $3 }')
    [ "$(readlink -f "$loaded")" = "$(readlink -f "/usr/lib/$triplet/libqarvex.so.1")" ] ||
        fail "$program does not load /usr/lib/$triplet/libqarvex.so.1: $(ldd "$program")"
    rm -rf "$here/keys" && mkdir "$here/keys"
    "$program" "$here/keys" >/dev/null || fail "$program failed"
}
# shellcheck disable=SC2046 # pkg-config's output is a list of options
gcc -Wall -Werror $(pkg-config --cflags qarvex) roundtrip.c -o roundtrip-pkgconfig \
    $(pkg-config --libs qarvex)
run "$here/roundtrip-pkgconfig"
cmake -S consumer -B consumer-build -DQARVEX_REQUESTED_VERSION=1.0 \
    -DQARVEX_EXAMPLE="$here/roundtrip.c" >/dev/null
cmake --build consumer-build >/dev/null
run "$here/consumer-build/roundtrip"
echo "ok: installed, used with pkg-config, find_package, qarvex and man"

# Removal leaves no file of the packages behind, and no trace in dpkg or the linker's cache.
dpkg -r qarvex libqarvex-dev libqarvex1 >/dev/null
for package in qarvex libqarvex-dev libqarvex1; do
    status=$(dpkg-query -W -f '${db:Status-Abbrev}' "$package" 2>/dev/null || true)
    case "$status" in "" | "un "*) ;; *) fail "$package is still known to dpkg as \"$status\"" ;; esac
done
! ldconfig -p | grep -q libqarvex || fail "libqarvex is still in the dynamic linker's cache"
snapshot >"$here/after.txt"
if ! diff "$here/before.txt" "$here/after.txt" >"$here/left.txt"; then
    fail "dpkg -r left the system changed: $(cat "$here/left.txt")"
fi
echo "ok: dpkg -r removed everything"
