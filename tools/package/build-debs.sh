#!/usr/bin/env bash
# Builds the Debian packages (libqarvex1, libqarvex-dev, qarvex and their -dbgsym packages) from
# debian/ with dpkg-buildpackage, in a copy of the sources inside OUT, where the .deb files land:
#   tools/package/build-debs.sh OUT [JOBS]
# The copy keeps the source tree clean and every file the build writes inside OUT (the packages
# go beside the sources they are built from). debian/changelog is made there from CHANGELOG.md.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "$1")
jobs=${2:-$(nproc)}
version=$(sed -n 's/^#define QARVEX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
    "$src/include/qarvex.h" | paste -sd.)
tree=$out/qarvex-$version

rm -rf "$out"
mkdir -p "$tree"
# What the library and the command line are built and installed from; nothing of the tests.
cp -a "$src"/CMakeLists.txt "$src"/CHANGELOG.md "$src"/LICENSE "$src"/include "$src"/src \
    "$src"/cli "$src"/cmake "$src"/debian "$tree"/
mkdir -p "$tree/docs"
cp -a "$src"/docs/security.md "$tree"/docs/
cmake -DSOURCE_DIR="$tree" -DOUTPUT="$tree/debian/changelog" \
    -P "$src/cmake/package/write_debian_changelog.cmake"
cd "$tree"
dpkg-buildpackage -b -us -uc -j"$jobs"
ls "$out"/*.deb
