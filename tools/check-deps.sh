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

# The names of "$@" that apt-cache in the system does not know, one a line.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
missing_in() {
    "$@" /bin/sh -c 'for p; do apt-cache show --no-all-versions "$p" >/dev/null 2>&1 ||
        echo "$p"; done' sh "${packages[@]}"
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

fresh=build-fresh/packages
tools/fresh/bookworm-root.sh "$fresh"
[ -s "$fresh/etc/resolv.conf" ] || cp /etc/resolv.conf "$fresh/etc/resolv.conf"
tools/fresh/bookworm-root.sh "$fresh" run apt-get update -qq
report "Debian 12" "$(missing_in tools/fresh/bookworm-root.sh "$fresh" run)"

tools/debian-root.sh trixie build-openssl35/trixie
tools/debian-root.sh trixie build-openssl35/trixie run apt-get update -qq
report "Debian 13" "$(missing_in tools/debian-root.sh trixie build-openssl35/trixie run)"
exit "$failed"
