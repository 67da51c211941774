#!/usr/bin/env bash
# Every package named in tools/deps/*.txt exists in Debian 12 and in Debian 13, so that
# `make deps` (and with it `make demo` and `make test`) installs on both: apt-cache asks the
# package lists of the fresh Debian 12 system (tools/fresh/bookworm-root.sh, build-fresh/packages,
# its lists fetched first) and of the Debian 13 system of test-openssl35. Prints each name
# missing from a release and exits 1 when there is one. Root and Debian's mirror, as the systems
# need (make systems makes both).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cd "$src"
mapfile -t packages < <(sed 's/#.*//' tools/deps/*.txt | awk 'NF { print $1 }' | sort -u)

# The names of the lists that the system's package lists do not hold, one a line: one apt-cache
# call per system, which reads its lists once.
missing_in() {
    comm -23 <(printf '%s\n' "${packages[@]}") <("$@" apt-cache pkgnames | sort -u)
}

failed=0
report() {
    local release=$1 missing=$2
    if [ -n "$missing" ]; then
        echo "missing from $release: $(paste -sd' ' <<<"$missing")" >&2
        failed=1
    else
        echo "$release: all ${#packages[@]} packages of tools/deps/ found"
    fi
}

# The system as make systems or an earlier run left it: installing packages into it changes no
# answer of apt-cache.
fresh=build-fresh/packages
[ -x "$fresh/usr/bin/apt-cache" ] || tools/fresh/bookworm-root.sh "$fresh"
[ -s "$fresh/etc/resolv.conf" ] || cp /etc/resolv.conf "$fresh/etc/resolv.conf"
compgen -G "$fresh/var/lib/apt/lists/*_Packages" >/dev/null ||
    tools/fresh/bookworm-root.sh "$fresh" run apt-get update -qq
report "Debian 12" "$(missing_in tools/fresh/bookworm-root.sh "$fresh" run)"

tools/debian-root.sh trixie build-openssl35/trixie
# Its lists come with it (debootstrap, and the Windows packages added to it).
compgen -G "build-openssl35/trixie/var/lib/apt/lists/*_Packages" >/dev/null ||
    tools/debian-root.sh trixie build-openssl35/trixie run apt-get update -qq
report "Debian 13" "$(missing_in tools/debian-root.sh trixie build-openssl35/trixie run)"
exit "$failed"
