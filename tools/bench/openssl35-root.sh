#!/usr/bin/env bash
# Makes a Debian 13 (trixie) system in a folder of the build tree, with OpenSSL 3.5 and the
# tools to build, test and benchmark qarvex inside it. Debian 12's glibc is too old for trixie's
# libcrypto, so the benchmark is built and run in that system (chroot), never against the
# host's libraries. Nothing outside the folder is changed; mounts live in a private namespace.
#
#   tools/bench/openssl35-root.sh ROOT            create ROOT once (needs root, debootstrap)
#   tools/bench/openssl35-root.sh ROOT run CMD... run CMD in ROOT with the source at /src
set -euo pipefail
root=$(realpath -m "$1")
shift
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=g++,cmake,ninja-build,make,pkg-config,libssl-dev,openssl,libgtest-dev,libgmock-dev,libbenchmark-dev,python3,python3-cffi-backend,python3-cryptography,nodejs,valgrind,openssh-client

if [ "$(id -u)" -ne 0 ]; then
    echo "the OpenSSL 3.5 system needs root (debootstrap and chroot)" >&2
    exit 1
fi

# A system made with another package list is made again.
if [ "$(cat "$root/.complete" 2>/dev/null)" != "$packages" ]; then
    command -v debootstrap >/dev/null || "$src/tools/install-deps.sh" bench
    rm -rf "$root"
    mkdir -p "$root"
    debootstrap --variant=minbase --include="$packages" trixie "$root" "$mirror"
    mkdir -p "$root/src"
    echo "$packages" >"$root/.complete"
fi

if [ "${1:-}" = run ]; then
    shift
    # A private mount namespace: /proc, /sys, /dev and the source tree are visible inside the
    # chroot and vanish with the namespace.
    exec unshare --mount --fork /bin/sh -c '
        root=$1; src=$2; shift 2
        mount --make-rprivate /
        # The root made a mount point of its own, as / always is: tests that mount beneath /
        # in a namespace of their own need / to be one.
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount --bind "$src" "$root/src"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 "$@"' sh "$root" "$src" "$@"
fi
