#!/usr/bin/env bash
# Runs the whole measurement in one go on one machine: the qarvex benchmark (qarvex beside raw
# OpenSSL), then Python's cryptography and Node's crypto on the same keys and text, and gathers
# everything into one file for the report.
#
#   tools/bench/run.sh BUILD LABEL     writes BUILD/bench-results/LABEL.json
set -euo pipefail
build=$1
label=$2
here=$(cd "$(dirname "$0")" && pwd)
results="$build/bench-results"
mkdir -p "$results"
keys="$build/bench-keys"

# Google Benchmark 1.8 and later want the unit on the minimum time.
min_time=${QARVEX_BENCH_MIN_TIME:-0.2}
if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null)" \
    ge 1.8 2>/dev/null; then
    min_time="${min_time}s"
fi

# Google Benchmark prints "Library was built as DEBUG": Debian builds libbenchmark without
# NDEBUG; the benchmark and qarvex are built as BUILD_TYPE says (the report explains it).
echo "note: a DEBUG warning below is about Debian's build of libbenchmark, not about qarvex"

# Thread scaling needs the cores it scales to: on one pinned core (taskset -c N, the quiet way
# to time the single-thread figures) the thread benchmarks are left out.
filter=${QARVEX_BENCH_FILTER:-}
if [ -z "$filter" ] && [ "$(nproc)" -eq 1 ]; then
    filter=-threads/
fi

# Repetitions of all benchmarks are interleaved at random, so a change of load on the machine
# falls on qarvex and on OpenSSL alike; the report takes medians.
"$build/bench/qarvex_bench" --keys="$keys" \
    --benchmark_repetitions="${QARVEX_BENCH_REPETITIONS:-9}" \
    --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/qarvex.json" --benchmark_out_format=json \
    ${filter:+--benchmark_filter="$filter"}

# The throughput rows: rsa_Sign and rsa_PiDec at 2048 bits on 1, 2, 4 and 8 threads, keys of
# their own and one shared key, against raw OpenSSL with a context per thread, qarvex and
# OpenSSL measured back to back in each round (bench/throughput.h). They need every core: a
# run pinned to one core for the single-thread figures widens its affinity again for them.
throughput="$results/throughput.json"
rm -f "$throughput"
cores=$(getconf _NPROCESSORS_ONLN)
widen=()
if [ "$(nproc)" -lt "$cores" ] && taskset -c "0-$((cores - 1))" true 2>/dev/null; then
    widen=(taskset -c "0-$((cores - 1))")
fi
if [ "$cores" -gt 1 ] && [ -z "${QARVEX_BENCH_FILTER:-}" ]; then
    "${widen[@]}" "$build/bench/qarvex_bench" --keys="$keys" --throughput="$throughput" \
        --throughput_rounds="${QARVEX_THROUGHPUT_ROUNDS:-5}"
fi

/usr/bin/python3 "$here/peers.py" --keys "$keys" --out "$results/python.json" ||
    echo '{"results": {}}' >"$results/python.json"
# Node refuses PKCS #1 v1.5 decryption since its fix of CVE-2023-46809 (Marvin); the revert,
# for this process alone, lets it decrypt its own ciphertexts, and Node says so on stderr.
# Newer Node no longer knows the revert: it then runs without, and its decryption figures are
# left out.
revert=--security-revert=CVE-2023-46809
if node "$revert" -e '' 2>/dev/null; then
    echo "note: Node's SECURITY WARNING below is for the revert that allows PKCS #1 v1.5 decryption"
else
    revert=
fi
node ${revert:+"$revert"} "$here/peers.mjs" "$keys" "$results/node.json" ||
    echo '{"results": {}}' >"$results/node.json"

if command -v valgrind >/dev/null; then
    "$here/instructions.sh" "$build"
fi

/usr/bin/python3 "$here/report.py" collect --label "$label" --qarvex "$results/qarvex.json" \
    --python "$results/python.json" --node "$results/node.json" \
    --instructions "$results/instructions.json" --throughput "$throughput" \
    --out "$results/$label.json"
