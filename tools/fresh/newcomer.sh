#!/usr/bin/env bash
# The newcomer's two commands on a fresh Debian system, timed: a minimal base (debootstrap
# minbase with make, nothing else), this repository cloned into it, then as root `make demo` and
# `make test`; then, with the packages those installed, `make test` again as an ordinary user in
# a clone of their own. Each command's wall-clock time is printed and written to the log.
#
#   tools/fresh/newcomer.sh RELEASE DIR [JOBS] [REV]
#       RELEASE  bookworm (Debian 12) or trixie (Debian 13)
#       DIR      a folder of its own: the base (DIR/RELEASE.base, made once and kept), the
#                system (DIR/RELEASE, made afresh from the base on every run) and the log
#                (DIR/RELEASE.log)
#       JOBS     build and test jobs (3); REV the revision cloned (HEAD)
#
# Needs root (debootstrap, chroot) and Debian's mirror. Mounts live in a private namespace and
# vanish with it; nothing outside DIR is changed.
set -euo pipefail
release=$1
dir=$(realpath -m "$2")
jobs=${3:-3}
rev=${4:-HEAD}
src=$(cd "$(dirname "$0")/../.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=$dir/$release.base
root=$dir/$release
log=$dir/$release.log
user=newcomer

case "$release" in
bookworm | trixie) ;;
*)
    echo "unknown release $release (bookworm or trixie)" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "the fresh Debian system needs root (debootstrap and chroot)" >&2
    exit 1
fi

mkdir -p "$dir"
if [ ! -e "$base/.complete" ]; then
    rm -rf "$base"
    debootstrap --variant=minbase --include=make "$release" "$base" "$mirror"
    # A machine's package lists are its own: the first apt-get update fetches them.
    rm -rf "$base"/var/lib/apt/lists/* "$base"/var/cache/apt/archives/*.deb
    touch "$base/.complete"
fi
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"
# The network's settings come from this machine: its resolver, and the certificate authorities
# it adds to Debian's (a network that inspects TLS has one), which the ca-certificates package
# takes in when it is installed, as on that network's own machines, so that npm trusts the
# registry.
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/usr/local/share/ca-certificates"
find /usr/local/share/ca-certificates -maxdepth 1 -name '*.crt' -exec cp {} \
    "$root/usr/local/share/ca-certificates/" \;
git clone -q --no-hardlinks "$src" "$root/root/qarvex"
git -C "$root/root/qarvex" checkout -q --detach "$rev"

# Runs "$@" in the system as root, with /proc, /sys and /dev mounted: bookworm-root.sh's run,
# which enters any release's system alike.
enter() {
    "$src/tools/fresh/bookworm-root.sh" "$root" run "$@"
}

: >"$log"
# Runs one step, its output in the log, and prints its time; the run goes on after a failure
# so that every step reports.
failed=0
step() {
    local name=$1 start status=0
    shift
    start=$SECONDS
    echo "== $name" >>"$log"
    enter "$@" >>"$log" 2>&1 || status=$?
    printf '%s %s: exit %s, %d s\n' "$release" "$name" "$status" $((SECONDS - start)) | tee -a "$log"
    [ "$status" -eq 0 ] || failed=1
}

step "root: make demo" /bin/sh -c "cd /root/qarvex && make demo JOBS=$jobs"
step "root: make test" /bin/sh -c "cd /root/qarvex && make test JOBS=$jobs"
# The user's own clone, made as root outside and handed over whole.
enter useradd --create-home --shell /bin/sh "$user"
git clone -q --no-hardlinks "$src" "$root/home/$user/qarvex"
git -C "$root/home/$user/qarvex" checkout -q --detach "$rev"
enter chown -R "$user:$user" "/home/$user/qarvex"
step "user: make test" setpriv --reuid="$user" --regid="$user" --init-groups \
    /usr/bin/env HOME="/home/$user" USER="$user" /bin/sh -c "cd ~/qarvex && make test JOBS=$jobs"
exit "$failed"
