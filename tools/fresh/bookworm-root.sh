#!/usr/bin/env bash
# A fresh Debian 12 (bookworm) system in a folder of the build tree, as a newcomer's machine is
# before the first command: the minimal base with make and git, nothing of the project's own.
# The base is made once and kept; each use works on a copy of it, so every run starts alike.
#
#   tools/fresh/bookworm-root.sh ROOT                  make ROOT afresh from the base (root)
#   tools/fresh/bookworm-root.sh ROOT run CMD...       run CMD in ROOT (chroot), network on
#
# The base lives beside ROOT as bookworm.base. Nothing outside the two folders is changed; mounts
# live in a private namespace and vanish with it.
set -euo pipefail
root=$(realpath -m "$1")
shift
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
packages=make,git,ca-certificates
base=$(dirname "$root")/bookworm.base

if [ "$(id -u)" -ne 0 ]; then
    echo "the fresh Debian 12 system needs root (debootstrap and chroot)" >&2
    exit 1
fi

if [ "${1:-}" != run ]; then
    if [ "$(cat "$base/.complete" 2>/dev/null)" != "$packages" ]; then
        command -v debootstrap >/dev/null || {
            echo "debootstrap is missing: apt-get install debootstrap" >&2
            exit 1
        }
        rm -rf "$base"
        mkdir -p "$base"
        debootstrap --variant=minbase --include="$packages" bookworm "$base" "$mirror"
        # A machine's package lists are its own: the first apt-get update fetches them.
        rm -rf "$base"/var/lib/apt/lists/* "$base"/var/cache/apt/archives/*.deb
        echo "$packages" >"$base/.complete"
    fi
    rm -rf "$root"
    cp -a "$base" "$root"
    rm -f "$root/.complete"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exit 0
fi

shift
# shellcheck disable=SC2016 # the inner shell expands its own arguments
exec unshare --mount --fork /bin/sh -c '
    root=$1; shift
    mount --make-rprivate /
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb "$@"' sh "$root" "$@"
