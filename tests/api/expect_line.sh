#!/bin/sh
# expect_line.sh LINE COMMAND [ARGS...]: runs the command; passes when it succeeds and its
# standard output holds the line.
line=$1
shift
out=$("$@") || exit 1
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qxF "$line"
