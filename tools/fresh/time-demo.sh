#!/usr/bin/env bash
# Times `make demo` as a newcomer meets it: a fresh Debian 12 system (bookworm-root.sh), the
# repository cloned into it at REV, then `make demo` run as root inside with Debian's mirror
# reachable. Prints the log's tail and the wall-clock time of `make demo` alone.
#
#   tools/fresh/time-demo.sh [REV] [JOBS]      REV defaults to HEAD, JOBS to 4
#
# Works in build-fresh/ (the system, about 1 GB once the demo's packages are in).
set -euo pipefail
shopt -s lastpipe
src=$(cd "$(dirname "$0")/../.." && pwd)
rev=${1:-HEAD}
jobs=${2:-4}
short=$(git -C "$src" rev-parse --short "$rev")
root=$src/build-fresh/demo-$short
log=$src/build-fresh/demo-$short.log

"$src/tools/fresh/bookworm-root.sh" "$root"
git clone -q --no-hardlinks "$src" "$root/root/qarvex"
git -C "$root/root/qarvex" checkout -q --detach "$rev"

start=$EPOCHREALTIME
status=0
# Each line of the log carries the seconds since the start, to tell installing from building.
"$src/tools/fresh/bookworm-root.sh" "$root" run /bin/sh -c \
    "cd /root/qarvex && make demo JOBS=$jobs" 2>&1 | while IFS= read -r line; do
    printf '%6.1f %s\n' "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" "$line"
done >"$log" || status=$?
end=$EPOCHREALTIME
tail -n 25 "$log"
printf 'make demo at %s (JOBS=%s): exit %s, %.0f s (log: %s)\n' \
    "$short" "$jobs" "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$log"
exit "$status"
