#!/usr/bin/env bash
# Makes a Debian system in a folder of the build tree, with the tools to build, test and
# benchmark qarvex inside it against that system's own OpenSSL and compiler:
#   trixie  Debian 13: OpenSSL 3.5, g++ 14
#   sid     Debian unstable with libssl-dev and openssl from experimental: OpenSSL 4.0, and
#           unstable's default g++
# The host's glibc is older than theirs, so qarvex is built and run inside the system (chroot),
# never against the host's libraries. Nothing outside the folder is changed; mounts live in a
# private namespace.
#
#   tools/debian-root.sh RELEASE ROOT             create ROOT once (needs root, debootstrap)
#   tools/debian-root.sh RELEASE ROOT run CMD...  run CMD in ROOT with the source at /src
set -euo pipefail
release=$1
root=$(realpath -m "$2")
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=g++,cmake,ninja-build,make,pkg-config,libssl-dev,openssl,libgtest-dev,libgmock-dev,libbenchmark-dev,python3,python3-cffi-backend,python3-cryptography,nodejs,valgrind,openssh-client,acl
# Packages taken from experimental once the system is made, over unstable's.
experimental=
case "$release" in
trixie) ;;
sid) experimental="libssl-dev openssl" ;;
*)
    echo "unknown release $release (trixie or sid)" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "the Debian $release system needs root (debootstrap and chroot)" >&2
    exit 1
fi

# Runs "$@" inside ROOT: a private mount namespace, with /proc, /sys, /dev and the source tree
# visible inside the chroot; they vanish with the namespace.
enter() {
    unshare --mount --fork /bin/sh -c '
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
            LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$src" "$@"
}

# A system made with another package list is made again.
recipe="$packages${experimental:+ from experimental: $experimental}"
if [ "$(cat "$root/.complete" 2>/dev/null)" != "$recipe" ]; then
    command -v debootstrap >/dev/null || "$src/tools/install-deps.sh" bench
    rm -rf "$root"
    mkdir -p "$root"
    debootstrap --variant=minbase --include="$packages" "$release" "$root" "$mirror"
    mkdir -p "$root/src"
    if [ -n "$experimental" ]; then
        # Unstable and experimental are rebuilt continuously; a mirror may serve release files
        # past their validity date. This system takes them as they are; the host's apt and the
        # other systems keep checking.
        echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/80valid-until"
        echo "deb $mirror experimental main" >"$root/etc/apt/sources.list.d/experimental.list"
        # shellcheck disable=SC2086 # the package names are words
        enter /bin/sh -c 'apt-get update -qq &&
            apt-get install -y -qq --no-install-recommends -t experimental "$@" &&
            apt-get clean' sh $experimental
    fi
    echo "$recipe" >"$root/.complete"
fi

if [ "${1:-}" = run ]; then
    shift
    enter "$@"
fi
