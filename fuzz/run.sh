#!/usr/bin/env bash
# Runs the fuzz targets of a build: each one first replays every input of its checked-in corpus
# (seeds and kept regressions), then fuzzes for the given time. New inputs go to the build's own
# corpus folder, never into the source tree. Prints one line per target and fails when any
# target found a crash, a leak or an oracle failure; the input is kept under BUILD/fuzz-artifacts.
#
# usage: fuzz/run.sh BUILD SECONDS_PER_TARGET PARALLEL_TARGETS [TARGET...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
parallel=$3
shift 3

run_one() {
    local target=$1 binary="$build/fuzz/fuzz_$1"
    local seeds="$here/corpus/$1" work="$build/fuzz-corpus/$1" log="$build/fuzz-logs/$1.log"
    local artifacts="$build/fuzz-artifacts"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    : >"$log"
    # Each checked-in input once, on its own, whatever its size.
    if ! "$binary" "$seeds"/* >>"$log" 2>&1; then
        echo "FAIL $target: a checked-in input fails; see $log"
        return 1
    fi
    # An input that takes two minutes is a hang whatever the machine.
    if ! "$binary" -max_total_time="$seconds" -timeout=120 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$work" "$seeds" >>"$log" 2>&1; then
        echo "FAIL $target: see $log"
        grep -E "ERROR|oracle failed|Test unit written" "$log" | head -5 | sed 's/^/    /'
        return 1
    fi
    local runs cov ft corpus
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corpus=$(find "$work" "$seeds" -type f | wc -l)
    printf 'ok   %-18s %10s executions in %ss   cov %5s   ft %6s   corpus %5s\n' \
        "$target" "$runs" "$seconds" "$cov" "$ft" "$corpus"
}

if [ "${1:-}" = "--one" ]; then
    run_one "$2"
    exit
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        [ -x "$binary" ] && targets+=("${binary##*/fuzz_}")
    done
fi
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

echo "fuzzing ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
printf '%s\n' "${targets[@]}" |
    xargs -P "$parallel" -I{} "$0" "$build" "$seconds" "$parallel" --one {}
