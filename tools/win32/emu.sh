#!/usr/bin/env bash
# A 32-bit Wine for a machine whose kernel cannot execute 32-bit code: the i386 packages of Debian
# 12 that Wine needs, unpacked into a folder of the build tree, whose programs run under qemu's
# user-mode emulation through a binfmt_misc entry. Everything comes from Debian packages and
# stays in the folder:
#   qemu/      qemu-i386 (static) unpacked from the qemu-user package of bookworm-backports.
#              Bookworm's own qemu 7.2 maps its libraries just below 0x40000000, where Wine then
#              reserves its address space through about 130,000 mmap calls per process (minutes
#              each); 10.0 starts a Wine process in seconds.
#   root/      wine32, libgnutls30 and what they depend on, with coreutils and dash, from
#              bookworm's i386 archive (the Wine prefix is root/wineprefix)
#   apt/       the private apt configuration both are fetched with; the machine's apt sources
#              are not used or changed
# The packages are unpacked, not installed: the only maintainer-script work Wine needs from them
# (the users and groups, the library cache, libwine's zlib1.dll) is done here, most of it natively.
# Installing them through an emulated dpkg costs some twenty minutes of processor time; this
# way the folder is made in about two, mostly download.
#
#   tools/win32/emu.sh DIR setup             make DIR once (root, network)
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

# apt with a private configuration under DIR/apt/NAME: its own sources, package lists, cache and
# (empty) package status, so that every package the request needs is fetched.
#   private_apt NAME ARCH SUITE APT-ARGUMENTS...
private_apt() {
    local apt=$dir/apt/$1 arch=$2 suite=$3
    shift 3
    mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d" "$apt/prefs.d"
    : >"$apt/status"
    echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror" \
        "$suite main" >"$apt/sources.list"
    apt-get -o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
        -o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts="$apt/sources.list.d" \
        -o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts="$apt/prefs.d" \
        -o Dir::State="$apt" -o Dir::State::lists="$apt/lists" -o Dir::State::status="$apt/status" \
        -o Dir::Cache="$apt" -o Dir::Cache::archives="$apt/archives" \
        -o APT::Install-Recommends=false -o APT::Sandbox::User=root "$@"
}

fetch_qemu() {
    mkdir -p "$dir/qemu"
    private_apt qemu amd64 bookworm-backports update -qq
    # From 10.0 on, qemu-user's emulators are the static ones (qemu-user-static only points to
    # it); the version is the backports one, never the machine's.
    (cd "$dir/apt/qemu" &&
        private_apt qemu amd64 bookworm-backports download -qq "qemu-user/bookworm-backports")
    dpkg-deb --fsys-tarfile "$dir"/apt/qemu/qemu-user_*.deb |
        tar -x -O ./usr/bin/qemu-i386 >"$qemu.new"
    chmod 755 "$qemu.new"
    mv "$qemu.new" "$qemu"
    rm -rf "$dir/apt/qemu"
    "$qemu" --version | head -n 1
}

# The i386 packages, unpacked into a new root with Debian 12's merged /usr.
unpack_root() {
    private_apt i386 i386 bookworm update -qq
    private_apt i386 i386 bookworm install -y -qq --download-only \
        wine32 libgnutls30 coreutils dash libc-bin base-passwd >/dev/null
    rm -rf "$root"
    mkdir -p "$root/usr/bin" "$root/usr/lib" "$root/usr/sbin" "$root/proc" "$root/sys" \
        "$root/dev" "$root/etc"
    ln -s usr/bin "$root/bin"
    ln -s usr/lib "$root/lib"
    ln -s usr/sbin "$root/sbin"
    install -d -m 1777 "$root/tmp"
    install -d -m 700 "$root/root"
    local deb
    for deb in "$dir"/apt/i386/archives/*.deb; do
        # Through the /bin, /lib and /sbin links, as dpkg on a merged /usr does.
        dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root"
    done
    # What base-passwd's and dash's maintainer scripts would have made.
    cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
    cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
    [ -e "$root/bin/sh" ] || ln -s dash "$root/bin/sh"
    # libwine's own configure step (run in the system by setup) makes Wine's builtin zlib1.dll
    # from the one of libz-mingw-w64.
    dpkg-deb -e "$dir"/apt/i386/archives/libwine_*.deb "$root/tmp/libwine.control"
    rm -rf "$dir/apt/i386"
}

case "$command" in
setup)
    if [ -e "$dir/.complete" ]; then
        exit 0
    fi
    stage() { echo "== $(date -u +%T) $*"; }
    stage "qemu-user from bookworm-backports"
    [ -x "$qemu" ] || fetch_qemu
    stage "wine32 and libgnutls30 for i386, unpacked"
    unpack_root
    stage "the library cache"
    # Registered anew: with flag F the kernel keeps the emulator file it opened, which a new
    # qemu-i386 at the same path does not replace.
    unshare --mount --propagation private /bin/bash -c "$(declare -f register_binfmt)"'
        entry=$1 magic=$2 mask=$3 qemu=$4
        register_binfmt fresh' sh "$entry" "$magic" "$mask" "$qemu"
    namespace chroot "$root" /bin/sh -c '/sbin/ldconfig &&
        /bin/sh /tmp/libwine.control/postinst configure && rm -r /tmp/libwine.control'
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
