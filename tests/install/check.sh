#!/usr/bin/env bash
# The installed tree and the Debian package, one step per call (see CMakeLists.txt):
#   tree                install the build into a scratch prefix
#   library             SONAME, version links and exports of the installed library
#   cli                 the installed command line runs, its library found through RUNPATH
#   consumer_pkgconfig  the C example built with pkg-config, run without LD_LIBRARY_PATH
#   consumer_cmake      the same with find_package(qarvex); a 2.0 request is refused
#   package             cpack's .deb: name, fields, contents, its command line runs
#   lintian             no error from lintian on the .deb
set -euo pipefail
step=$1
: "${QARVEX_BUILD:?}" "${QARVEX_SOURCE:?}" "${QARVEX_SCRATCH:?}" "${QARVEX_VERSION:?}"
major=${QARVEX_VERSION%%.*}
prefix=$QARVEX_SCRATCH/prefix
# Nothing here may find the library through the environment.
unset LD_LIBRARY_PATH LD_PRELOAD PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The one file of the tree below $1 matching the name $2 (the library folder is lib or
# lib/<multiarch>, as GNUInstallDirs chose).
only() {
    local found
    found=$(find "$1" -name "$2" \( -type f -o -type l \))
    [ -n "$found" ] || fail "no $2 below $1"
    [ "$(printf '%s\n' "$found" | wc -l)" -eq 1 ] || fail "more than one $2 below $1: $found"
    printf '%s\n' "$found"
}

# The library a program loads, as the dynamic loader resolves it for that program.
resolved_library() {
    ldd "$1" | awk -v name="libqarvex.so.$major" '$1 == name { print $3 }'
}

# The library below root $1: real file named by the full version, SONAME of the major version,
# the two links, and the eight functions alone exported.
check_library() {
    local library folder
    library=$(only "$1" "libqarvex.so.$QARVEX_VERSION")
    folder=$(dirname "$library")
    readelf -d "$library" | grep -q "(SONAME) *Library soname: \[libqarvex.so.$major\]" ||
        fail "SONAME of $library is not libqarvex.so.$major: $(readelf -d "$library" | grep SONAME)"
    [ "$(readlink "$folder/libqarvex.so.$major")" = "libqarvex.so.$QARVEX_VERSION" ] ||
        fail "$folder/libqarvex.so.$major does not link to libqarvex.so.$QARVEX_VERSION"
    [ "$(readlink -f "$folder/libqarvex.so")" = "$(readlink -f "$library")" ] ||
        fail "$folder/libqarvex.so does not lead to $library"
    [ ! -x "$library" ] || fail "$library is executable"
    "$QARVEX_SOURCE/tests/api/exports_check.sh" "$library"
}

# The command line below root $1 prints the version and loads the library of the same tree
# through its RUNPATH relative to itself.
check_cli() {
    local cli runpath library
    cli=$1/bin/qarvex
    [ -x "$cli" ] || fail "no $cli"
    runpath=$(readelf -d "$cli" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016 # the loader expands $ORIGIN, not the shell
    case "$runpath" in
        '$ORIGIN/'*) ;;
        *) fail "RUNPATH of $cli is \"$runpath\", not relative to \$ORIGIN" ;;
    esac
    library=$(resolved_library "$cli")
    [ "$(readlink -f "$library")" = "$(readlink -f "$(only "$1" "libqarvex.so.$QARVEX_VERSION")")" ] ||
        fail "$cli loads \"$library\", not the library installed beside it"
    [ "$("$cli" --version)" = "qarvex $QARVEX_VERSION" ] || fail "$cli --version: $("$cli" --version)"
}

# The C example built as $1 runs its round trip with the installed library.
run_consumer() {
    local program=$1 work library
    library=$(resolved_library "$program")
    [ "$(readlink -f "$library")" = "$(readlink -f "$(only "$prefix" "libqarvex.so.$QARVEX_VERSION")")" ] ||
        fail "$program loads \"$library\", not the installed library"
    work=$(dirname "$program")/keys
    rm -rf "$work" && mkdir -p "$work"
    "$program" "$work"
}

case "$step" in
tree)
    rm -rf "$prefix"
    "$QARVEX_CMAKE" --install "$QARVEX_BUILD" --prefix "$prefix"
    for file in bin/qarvex include/qarvex.h share/man/man1/qarvex.1.gz \
        share/doc/qarvex/copyright share/doc/qarvex/changelog.gz; do
        [ -f "$prefix/$file" ] || fail "not installed: $file"
    done
    only "$prefix" qarvex.pc >/dev/null
    only "$prefix" qarvex-config.cmake >/dev/null
    only "$prefix" qarvex-config-version.cmake >/dev/null
    cmp "$QARVEX_SOURCE/include/qarvex.h" "$prefix/include/qarvex.h"
    # The manual page renders without a complaint from man or groff, and whatis and apropos
    # find it by its NAME line.
    page=$prefix/share/man/man1/qarvex.1.gz
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man reports on qarvex.1: $warnings"
    lexgrog "$page" | grep -q ': "qarvex - ' || fail "qarvex.1 has no NAME line \"qarvex \\- ...\""
    ;;
library)
    check_library "$prefix"
    ;;
cli)
    check_cli "$prefix"
    ;;
consumer_pkgconfig)
    pc=$(only "$prefix" qarvex.pc)
    PKG_CONFIG_PATH=$(dirname "$pc")
    export PKG_CONFIG_PATH
    [ "$(pkg-config --variable=prefix qarvex)" = "$prefix" ] ||
        fail "qarvex.pc names prefix $(pkg-config --variable=prefix qarvex), not $prefix"
    [ "$(pkg-config --modversion qarvex)" = "$QARVEX_VERSION" ] ||
        fail "pkg-config --modversion qarvex: $(pkg-config --modversion qarvex)"
    out=$QARVEX_SCRATCH/pkgconfig
    rm -rf "$out" && mkdir -p "$out"
    # Without the rpath the program would need LD_LIBRARY_PATH: the prefix is not a system one.
    # shellcheck disable=SC2046
    "$QARVEX_CC" -Wall -Werror $(pkg-config --cflags qarvex) \
        "$QARVEX_SOURCE/examples/c/roundtrip.c" -o "$out/roundtrip" \
        $(pkg-config --libs qarvex) -Wl,-rpath,"$(pkg-config --variable=libdir qarvex)"
    run_consumer "$out/roundtrip"
    ;;
consumer_cmake)
    out=$QARVEX_SCRATCH/cmake
    rm -rf "$out"
    # CMake gives the program a build RPATH to the imported library's folder.
    "$QARVEX_CMAKE" -S "$QARVEX_SOURCE/tests/install/consumer" -B "$out" -G "$QARVEX_GENERATOR" \
        -DCMAKE_C_COMPILER="$QARVEX_CC" -DCMAKE_PREFIX_PATH="$prefix" \
        -DQARVEX_REQUESTED_VERSION="$major.0" \
        -DQARVEX_EXAMPLE="$QARVEX_SOURCE/examples/c/roundtrip.c"
    "$QARVEX_CMAKE" --build "$out"
    run_consumer "$out/roundtrip"
    # The version file refuses the next major version, and says which version it has.
    refused=$QARVEX_SCRATCH/cmake-next-major
    rm -rf "$refused"
    if log=$("$QARVEX_CMAKE" -S "$QARVEX_SOURCE/tests/install/consumer" -B "$refused" \
        -G "$QARVEX_GENERATOR" -DCMAKE_C_COMPILER="$QARVEX_CC" -DCMAKE_PREFIX_PATH="$prefix" \
        -DQARVEX_REQUESTED_VERSION="$((major + 1)).0" \
        -DQARVEX_EXAMPLE="$QARVEX_SOURCE/examples/c/roundtrip.c" 2>&1); then
        fail "find_package(qarvex $((major + 1)).0) accepted version $QARVEX_VERSION"
    fi
    grep -q "version: $QARVEX_VERSION" <<<"$log" || fail "find_package failed otherwise: $log"
    ;;
package)
    out=$QARVEX_SCRATCH/package
    rm -rf "$out"
    "$QARVEX_CPACK" --config "$QARVEX_BUILD/CPackConfig.cmake" -B "$out"
    deb=$out/qarvex_${QARVEX_VERSION}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "no $deb: $(ls "$out")"
    [ "$(dpkg-deb -f "$deb" Package)" = qarvex ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$QARVEX_VERSION" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -Eq '(^|, )libssl3( |,|$)' <<<"$depends" || fail "Depends lacks libssl3: $depends"
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './triggers' || fail "no ldconfig trigger"
    root=$out/root
    dpkg-deb -x "$deb" "$root"
    for file in usr/bin/qarvex usr/include/qarvex.h usr/share/man/man1/qarvex.1.gz \
        usr/share/doc/qarvex/copyright usr/share/doc/qarvex/changelog.gz; do
        [ -f "$root/$file" ] || fail "not in the package: $file"
    done
    gzip -t "$root/usr/share/man/man1/qarvex.1.gz" "$root/usr/share/doc/qarvex/changelog.gz"
    zcat "$root/usr/share/doc/qarvex/changelog.gz" | head -1 | grep -q "^qarvex ($QARVEX_VERSION) " ||
        fail "changelog.gz does not begin with this version"
    pc=$(only "$root/usr" qarvex.pc)
    grep -qx 'prefix=/usr' "$pc" || fail "qarvex.pc in the package: $(head -1 "$pc")"
    only "$root/usr" qarvex-config.cmake >/dev/null
    only "$root/usr" qarvex-config-version.cmake >/dev/null
    check_library "$root/usr"
    check_cli "$root/usr"
    ;;
lintian)
    deb=$QARVEX_SCRATCH/package/qarvex_${QARVEX_VERSION}_$(dpkg --print-architecture).deb
    command -v lintian >/dev/null || fail "lintian is not installed (tools/deps/package.txt)"
    # Warnings are printed for the record; an error fails.
    lintian --fail-on error --tag-display-limit 0 "$deb"
    ;;
*)
    fail "unknown step $step"
    ;;
esac
echo "ok: $step"
