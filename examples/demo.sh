#!/usr/bin/env bash
# A short tour of the library through its exported functions.
set -euo pipefail
build=${1:-build}
"$build"/examples/qarvex_tour
