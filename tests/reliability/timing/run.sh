#!/usr/bin/env bash
# The decryption timing measurement: a fresh key, COUNT ciphertexts of each class, ROUNDS passes
# over all of them in random order; then the sequence, ROUNDS passes of pairs in random order:
# a ciphertext of each class followed by a valid one, only the valid one timed, so that what a
# call leaves for the next shows. Usage: run.sh BUILD_DIR [BITS] [COUNT] [ROUNDS]
set -euo pipefail
build=$1
bits=${2:-2048}
count=${3:-200}
rounds=${4:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genrsa -traditional -out "$work/key.pem" "$bits" 2>/dev/null
/usr/bin/python3 "$here/make_ciphertexts.py" "$work/key.pem" "$count" "$work/ciphertexts.txt"
echo "OpenSSL $(openssl version | cut -d' ' -f2), $bits-bit key, $count ciphertexts per class, $rounds rounds"
"$build/tests/reliability/qarvex_decrypt_timing" "$work/key.pem" "$work/ciphertexts.txt" "$rounds"
