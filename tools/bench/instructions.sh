#!/usr/bin/env bash
# Instructions per call of every export and of raw OpenSSL doing the same job, counted by
# callgrind: a figure that, unlike time, does not move with the load of the machine.
#
#   tools/bench/instructions.sh BUILD       writes BUILD/bench-results/instructions.json
#
# callgrind's dumps stay in BUILD/bench-results/callgrind/ (one per labelled job), for
# `callgrind_annotate --inclusive=yes FILE` to show where a call's instructions go.
set -euo pipefail
build=$(realpath "$1")
out="$build/bench-results"
work="$out/callgrind"
rm -rf "$work"
mkdir -p "$work"
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg.out" \
    "$build/bench/qarvex_bench" --keys="$build/bench-keys" --instructions >/dev/null 2>&1
/usr/bin/python3 - "$work" "$out/instructions.json" <<'PY'
import glob, json, re, sys
counts = {}
for path in glob.glob(sys.argv[1] + "/cg.out.*"):
    text = open(path, encoding="latin-1").read()
    label = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
    total = re.search(r"^summary: (\d+)", text, re.M)
    if label and total and "/calls:" in label.group(1):
        name, calls = label.group(1).rsplit("/calls:", 1)
        counts[name] = int(total.group(1)) / int(calls)
json.dump(counts, open(sys.argv[2], "w"), indent=1, sort_keys=True)
PY
