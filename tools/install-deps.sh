#!/usr/bin/env bash
# Installs the Debian packages listed in tools/deps/*.txt that are missing: every list, or the
# lists named (`install-deps.sh demo` reads tools/deps/demo.txt). Each list says which make
# targets need it. As root it runs apt-get itself; otherwise it prints the command to run.
# Recommended packages come along (the DLL tests run under Wine as installed with its
# recommended libraries) unless --no-recommends is given first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
apt_options=()
if [ "${1:-}" = --no-recommends ]; then
    apt_options+=(--no-install-recommends)
    shift
fi
lists=("$here"/deps/*.txt)
if [ "$#" -gt 0 ]; then
    lists=()
    for name in "$@"; do lists+=("$here/deps/$name.txt"); done
fi
# What is installed, and every name an installed package provides: Debian's npm is its own
# package, while some nodejs builds (NodeSource's) carry npm and provide its name; asking apt
# for npm there would conflict with them.
present=$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
    awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, ", *"); for (i = 1; i <= n; i++) {
        sub(/ .*/, "", p[i]); if (p[i] != "") print p[i] } }' | sort -u)
missing=()
for list in "${lists[@]}"; do
    while read -r pkg _; do
        case "$pkg" in ""|\#*) continue ;; esac
        if ! grep -qxF "$pkg" <<<"$present"; then
            missing+=("$pkg")
        fi
    done < "$list"
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Another install may hold the package lock for a while: wait for it rather than fail.
    apt-get -o DPkg::Lock::Timeout=1200 update -qq
    apt-get -o DPkg::Lock::Timeout=1200 install -y -qq "${apt_options[@]}" "${missing[@]}"
else
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y ${apt_options[*]} ${missing[*]}" >&2
    exit 1
fi
