#!/usr/bin/env bash
# The Debian 13 (OpenSSL 3.5) system of tools/debian-root.sh, under its former name.
#   tools/bench/openssl35-root.sh ROOT [run CMD...]
exec "$(dirname "$0")/../debian-root.sh" trixie "$@"
