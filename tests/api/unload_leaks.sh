#!/bin/sh
# unload_leaks.sh LINE VALGRIND COMMAND [ARGS...]: runs the command under memcheck; passes when
# it succeeds, its standard output holds the line, and no block that the library's per-thread
# result slots allocated was lost. (The library's other state, its key registry and pooled
# contexts, is never released by design, so a dlclose leaves it behind; only the slots are
# checked. --keep-debuginfo names the frames of the library after it was unloaded.)
line=$1
valgrind=$2
shift 2
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
out=$("$valgrind" --quiet --leak-check=full --show-leak-kinds=definite,indirect \
    --keep-debuginfo=yes --log-file="$log" "$@") || { cat "$log"; exit 1; }
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qxF "$line" || exit 1
if grep -q "thread_results\.cpp" "$log"; then
    cat "$log"
    echo "a block of the result slots was lost"
    exit 1
fi
