#!/usr/bin/env bash
# A 32-bit Wine for a machine whose kernel cannot execute 32-bit code: an i386 Debian 12 system
# in a folder of the build tree, whose programs run under qemu's user-mode emulation through a
# binfmt_misc entry. Everything comes from Debian packages and stays in the folder:
#   qemu/      qemu-i386 (static) unpacked from the qemu-user package of bookworm-backports,
#              fetched with a private apt configuration; the machine's apt sources are not used
#              or changed. Bookworm's own qemu 7.2 maps its libraries just below 0x40000000,
#              where Wine then reserves its address space through about 130,000 mmap calls per
#              process (minutes each); 10.0 starts a Wine process in seconds.
#   root/      debootstrap --arch=i386 --variant=minbase bookworm, with wine32 and libgnutls30
#              (the Wine prefix is root/wineprefix)
#
#   tools/win32/emu.sh DIR setup             make DIR once (root, debootstrap, network)
#   tools/win32/emu.sh DIR binfmt            make sure the qemu-i386 entry is registered
#   tools/win32/emu.sh DIR run SHARE CMD...  run CMD in the i386 system, with the folder SHARE
#                                            at the same path as outside
#
# Each run enters the system in a private mount namespace, so no mount outside it outlives the
# run; a wineserver started by a run keeps its namespace until it ends. The binfmt_misc entry
# is the one change outside DIR: it is registered with flag F (the kernel opens qemu-i386 when
# the entry is registered, so the emulator need not exist inside the i386 system). Where the
# machine has binfmt_misc mounted, the entry stays; where it has not, binfmt_misc is mounted only
# inside the run's namespace, and kernels that drop the entries with the last mount (6.7 on)
# drop it when the last run ends: every run therefore checks it and registers it again.
set -euo pipefail
dir=$(realpath -m "$1")
command=$2
shift 2
src=$(cd "$(dirname "$0")/../.." && pwd)
# The Debian archive the machine's apt reads bookworm from (DEBIAN_MIRROR overrides it).
machine_mirror() {
    local found
    found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" { for (i = 2; i < NF; ++i)
                if ($i ~ /^[a-z]+:\/\// && $(i + 1) == "bookworm") { print $i; exit } }')
    if [ -z "$found" ]; then
        # deb822 stanzas, in whatever order their fields come.
        found=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
            function stanza() {
                if (uri != "" && bookworm) { print uri; done = 1 }
                uri = ""; bookworm = 0
            }
            done { exit }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; ++i) if ($i == "bookworm") bookworm = 1 }
            /^[ \t]*$/ { stanza() }
            END { stanza() }')
    fi
    echo "${found:-http://deb.debian.org/debian}"
}
mirror=${DEBIAN_MIRROR:-$(machine_mirror)}
qemu=$dir/qemu/qemu-i386
root=$dir/root
entry=qemu-i386
# i386 ELF executables and shared objects (e_ident, e_type 2 or 3, e_machine 3), as qemu's own
# binfmt configuration gives them.
magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

if [ "$(id -u)" -ne 0 ]; then
    echo "the 32-bit Wine needs root (binfmt_misc, debootstrap, chroot)" >&2
    exit 1
fi

# Registers the entry unless it is there, enabled, with flag F and this emulator. Called inside
# a private mount namespace, so mounting binfmt_misc, when it is not mounted, leaves no mount
# behind; the entries belong to the kernel, not to the mount.
# "fresh" registers it anew even when it matches: with flag F the kernel keeps the file it
# opened, which a new emulator at the same path does not replace.
register_binfmt() {
    local fs=/proc/sys/fs/binfmt_misc
    [ -e $fs/register ] || mount -t binfmt_misc binfmt_misc $fs
    if [ "${1:-}" = fresh ] && [ -e $fs/$entry ]; then
        echo -1 >$fs/$entry
    fi
    if [ -e $fs/$entry ]; then
        if grep -qx enabled $fs/$entry && grep -qx "interpreter $qemu" $fs/$entry &&
            grep -q '^flags: .*F' $fs/$entry; then
            return 0
        fi
        echo -1 >$fs/$entry 2>/dev/null || true
    fi
    # Another run may register it at the same moment: only the entry found afterwards counts.
    printf ':%s:M::%s:%s:%s:F' "$entry" "$magic" "$mask" "$qemu" >$fs/register 2>/dev/null || true
    grep -qx "interpreter $qemu" $fs/$entry || {
        echo "cannot register the binfmt_misc entry $entry" >&2
        return 1
    }
}

# Runs "$@" in a private mount namespace with the i386 system's /proc, /sys and /dev mounted.
namespace() {
    unshare --mount --propagation private /bin/bash -c "$(declare -f register_binfmt)"'
        set -euo pipefail
        entry=$1 magic=$2 mask=$3 qemu=$4 root=$5
        shift 5
        register_binfmt
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        "$@"' sh "$entry" "$magic" "$mask" "$qemu" "$root" "$@"
}

# A private apt configuration under DIR/apt, reading the bookworm-backports suite of the
# machine's Debian mirror.
fetch_qemu() {
    local apt=$dir/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$dir/qemu"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror" \
        "bookworm-backports main" >"$apt/sources.list"
    local options=(-o Dir::Etc::sourcelist="$apt/sources.list"
        -o Dir::Etc::sourceparts="$apt/sources.list.d" -o Dir::State="$apt"
        -o Dir::State::lists="$apt/lists" -o Dir::Cache="$apt/cache"
        -o APT::Sandbox::User=root)
    apt-get "${options[@]}" update -qq
    # From 10.0 on, qemu-user's emulators are the static ones (qemu-user-static only points to
    # it); the version is the backports one, never the machine's.
    (cd "$apt" && apt-get "${options[@]}" download -qq "qemu-user/bookworm-backports")
    dpkg-deb --fsys-tarfile "$apt"/qemu-user_*.deb | tar -x -O ./usr/bin/qemu-i386 >"$qemu.new"
    chmod 755 "$qemu.new"
    mv "$qemu.new" "$qemu"
    rm -f "$apt"/qemu-user_*.deb
    "$qemu" --version | head -n 1
}

case "$command" in
setup)
    if [ -e "$dir/.complete" ]; then
        exit 0
    fi
    command -v debootstrap >/dev/null || "$src/tools/install-deps.sh" win32
    stage() { echo "== $(date -u +%T) $*"; }
    stage "qemu-user from bookworm-backports"
    [ -x "$qemu" ] || fetch_qemu
    stage "debootstrap --arch=i386"
    rm -rf "$root"
    mkdir -p "$root"
    # debootstrap mounts /proc and /sys in the new system itself; inside the namespace those
    # mounts end with it, whatever becomes of debootstrap.
    unshare --mount --propagation private /bin/bash -c "$(declare -f register_binfmt)"'
        entry=$1 magic=$2 mask=$3 qemu=$4 root=$5 mirror=$6
        register_binfmt fresh
        debootstrap --arch=i386 --variant=minbase bookworm "$root" "$mirror"' \
        sh "$entry" "$magic" "$mask" "$qemu" "$root" "$mirror"
    stage "wine32 and libgnutls30"
    namespace chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        DEBIAN_FRONTEND=noninteractive /bin/sh -c '
            apt-get update -qq &&
            apt-get install -y -qq --no-install-recommends wine32 libgnutls30 &&
            apt-get clean'
    stage "the Wine prefix"
    # mscoree and mshtml off: the prefix is made without offering to fetch Mono or Gecko.
    namespace chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        WINEPREFIX=/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= /bin/sh -c '
            /usr/lib/wine/wine wineboot -i && /usr/lib/wine/wineserver -w'
    stage "done"
    touch "$dir/.complete"
    ;;
binfmt)
    unshare --mount --propagation private /bin/bash -c "$(declare -f register_binfmt)"'
        entry=$1 magic=$2 mask=$3 qemu=$4
        register_binfmt' sh "$entry" "$magic" "$mask" "$qemu"
    ;;
run)
    if [ ! -e "$dir/.complete" ]; then
        echo "$dir is not set up: run $0 $dir setup" >&2
        exit 1
    fi
    share=$(realpath "$1")
    shift
    mkdir -p "$root$share"
    # The Wine and locale variables of the caller go in (LOCPATH: locales compiled into a
    # folder under SHARE); the prefix is the one inside the system.
    variables=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root WINEPREFIX=/wineprefix)
    for name in LANG LC_ALL LOCPATH WINEDEBUG WINEDLLOVERRIDES WINEPATH; do
        [ -z "${!name+set}" ] || variables+=("$name=${!name}")
    done
    namespace /bin/sh -c 'share=$1 root=$2; shift 2
        mount --bind "$share" "$root$share"
        exec chroot "$root" "$@"' sh "$share" "$root" /usr/bin/env -i "${variables[@]}" "$@"
    ;;
*)
    echo "usage: $0 DIR setup|binfmt|run SHARE CMD..." >&2
    exit 2
    ;;
esac
