#!/bin/sh
# The dynamic symbol table of the library defines the eight functions and nothing else.
set -eu
expected="rsa_Check rsa_Free rsa_GetKey rsa_PiDec rsa_PuEnc rsa_SetPiKey rsa_SetPuKey rsa_Sign"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual" >&2
    echo "expected: $expected" >&2
    exit 1
fi
echo "exports: $actual"
