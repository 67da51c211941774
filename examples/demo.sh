#!/usr/bin/env bash
# A short tour of qarvex from the command line, checked step by step with openssl.
# Usage: examples/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
qarvex() { "$build/cli/qarvex" "$@"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qarvex-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; "$@"; }

step "1. Generate a 2048-bit key pair"
show qarvex genkey --bits 2048 public.pem private.pem
ls -l public.pem private.pem
show qarvex inspect public.pem

text="Meet me at the harbour at nine."
step "2. Encrypt a text with the public key"
printf '$ qarvex encrypt public.pem "%s"\n' "$text"
ciphertext=$(qarvex encrypt public.pem "$text")
echo "$ciphertext"

step "3. Decrypt it with the private key"
printf '$ qarvex decrypt private.pem "%.20s..."\n' "$ciphertext"
qarvex decrypt private.pem "$ciphertext"

step "4. Sign the text and verify the signature"
signature=$(qarvex sign private.pem "$text")
printf '$ qarvex sign private.pem "%s"\n%s\n' "$text" "$signature"
printf '$ qarvex verify public.pem "%s" "%.20s..."\n' "$text" "$signature"
qarvex verify public.pem "$text" "$signature"

step "5. A changed text does not verify"
changed="Meet me at the harbour at ten."
printf '$ qarvex verify public.pem "%s" "%.20s..."\n' "$changed" "$signature"
if qarvex verify public.pem "$changed" "$signature"; then
    echo "unexpected: the changed text verified" >&2
    exit 1
fi

step "6. In a pipe: -n prints the text with nothing added, - reads standard input"
printf '$ qarvex decrypt -n private.pem "%.20s..." | qarvex verify public.pem - "%.20s..."\n' \
    "$ciphertext" "$signature"
qarvex decrypt -n private.pem "$ciphertext" | qarvex verify public.pem - "$signature"

step "7. openssl agrees"
echo "$ciphertext" | base64 -d > ciphertext.bin
echo "$signature" | base64 -d > signature.bin
printf '$ openssl pkeyutl -decrypt -inkey private.pem -pkeyopt rsa_padding_mode:pkcs1 -in ciphertext.bin\n'
decrypted=$(openssl pkeyutl -decrypt -inkey private.pem -pkeyopt rsa_padding_mode:pkcs1 \
    -in ciphertext.bin)
echo "$decrypted"
[ "$decrypted" = "$text" ]
printf '$ printf "%%s" "%s" | openssl dgst -sha256 -verify public.pem -signature signature.bin\n' "$text"
printf '%s' "$text" | openssl dgst -sha256 -verify public.pem -signature signature.bin
printf '$ openssl rsa -check -noout -in private.pem\n'
openssl rsa -check -noout -in private.pem

step "Done"
# Both write a key pair, so the hint gives them a scratch folder, never the clone.
echo "The same round trip from a program: $build/examples/qarvex_example_c \"\$(mktemp -d)\" (C)"
echo "and examples/python/roundtrip.py $build/libqarvex.so (Python, ctypes; it makes its own"
echo "scratch folder)."
