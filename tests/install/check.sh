#!/usr/bin/env bash
# The installed tree and the Debian package, one step per call (see CMakeLists.txt):
#   tree                install the build into a scratch prefix
#   library             SONAME, version links and exports of the installed library
#   cli                 the installed command line runs, its library found through RUNPATH
#   consumer_pkgconfig  the C example built with pkg-config, run without LD_LIBRARY_PATH
#   consumer_cmake      the same with find_package(qarvex); a 2.0 request is refused
#   package             the Debian packages (make package): each one's files, fields and control
#                       files; the library, header and command line they hold together
#   lintian             no error and no warning from lintian on the three packages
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

# The package $1 as make package builds it.
deb() {
    echo "$QARVEX_SCRATCH/debian/$1_${QARVEX_VERSION}_$(dpkg --print-architecture).deb"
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
    # As `make install` does: stripped, as a distribution installs a library.
    "$QARVEX_CMAKE" --install "$QARVEX_BUILD" --prefix "$prefix" --strip
    for binary in "$prefix/bin/qarvex" "$(only "$prefix" "libqarvex.so.$QARVEX_VERSION")"; do
        sections=$(readelf -S -W "$binary" | { grep -Eo ' \.(debug_[a-z_]+|symtab) ' || true; } | xargs)
        [ -z "$sections" ] || fail "$binary is installed with $sections"
    done
    for file in bin/qarvex include/qarvex.h share/man/man1/qarvex.1.gz \
        share/doc/qarvex/copyright share/doc/qarvex/changelog.gz share/doc/qarvex/security.md; do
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
    out=$QARVEX_SCRATCH/debian
    mkdir -p "$QARVEX_SCRATCH"
    "$QARVEX_SOURCE/tools/package/build-debs.sh" "$out" >"$QARVEX_SCRATCH/debian.log" 2>&1 ||
        fail "make package failed: $(tail -n 20 "$QARVEX_SCRATCH/debian.log")"
    lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    cmake=$lib/cmake/qarvex
    # Each package holds exactly these files (folders aside): the library alone in libqarvex1,
    # under the multiarch folder; what builds against it in libqarvex-dev; the command line and
    # its manual page in qarvex.
    check_files() {
        local package=$1 listed
        shift
        listed=$(dpkg-deb --fsys-tarfile "$(deb "$package")" | tar -t | grep -v '/$' | sed 's|^\./||' |
            sort)
        expected=$(printf '%s\n' "$@" usr/share/doc/"$package"/{changelog.gz,copyright} | sort)
        [ "$listed" = "$expected" ] ||
            fail "$package holds other files than expected: $(diff <(echo "$expected") <(echo "$listed"))"
    }
    field() { dpkg-deb -f "$(deb "$1")" "$2"; }
    check_files libqarvex1 "$lib/libqarvex.so.$QARVEX_VERSION" "$lib/libqarvex.so.$major"
    check_files libqarvex-dev usr/include/qarvex.h "$lib/libqarvex.so" "$lib/pkgconfig/qarvex.pc" \
        "$cmake/qarvex-config.cmake" "$cmake/qarvex-config-version.cmake" \
        "$cmake/qarvex-targets.cmake" "$cmake/qarvex-targets-none.cmake" \
        usr/share/doc/libqarvex-dev/security.md.gz
    check_files qarvex usr/bin/qarvex usr/share/man/man1/qarvex.1.gz
    for package in libqarvex1 libqarvex-dev qarvex; do
        [ "$(field "$package" Version)" = "$QARVEX_VERSION" ] ||
            fail "$package Version: $(field "$package" Version)"
    done
    for package in libqarvex1 libqarvex-dev; do
        [ "$(field "$package" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
    done
    # Debian 13 renamed the package libssl3t64 in its 64-bit time_t transition.
    grep -Eq '(^|, )libssl3(t64)? ' <<<"$(field libqarvex1 Depends)" ||
        fail "libqarvex1 Depends lacks libssl3: $(field libqarvex1 Depends)"
    [ "$(field libqarvex-dev Depends)" = "libqarvex1 (= $QARVEX_VERSION)" ] ||
        fail "libqarvex-dev Depends: $(field libqarvex-dev Depends)"
    grep -Eq "(^|, )libqarvex1 \(>= $QARVEX_VERSION\)" <<<"$(field qarvex Depends)" ||
        fail "qarvex Depends: $(field qarvex Depends)"
    # The dynamic linker's cache is refreshed by dpkg's ldconfig trigger, not by a maintainer
    # script; programs built against the library depend on it through its shlibs and symbols.
    control=$(dpkg-deb --ctrl-tarfile "$(deb libqarvex1)" | tar -t | sed 's|^\./||' | sort | xargs)
    [ "$control" = "control md5sums shlibs symbols triggers" ] ||
        fail "libqarvex1's control files: $control"
    dpkg-deb -I "$(deb libqarvex1)" triggers | grep -qx 'activate-noawait ldconfig' ||
        fail "libqarvex1 has no ldconfig trigger"
    dpkg-deb -I "$(deb libqarvex1)" shlibs | grep -qx "libqarvex $major libqarvex1 (>= $QARVEX_VERSION)" ||
        fail "libqarvex1's shlibs: $(dpkg-deb -I "$(deb libqarvex1)" shlibs)"
    # The three together: the library as installed, the pkg-config file for this architecture's
    # folder, the changelog of this version, and the command line (with no RUNPATH: the
    # library's folder is the system's).
    root=$out/root
    for package in libqarvex1 libqarvex-dev qarvex; do dpkg-deb -x "$(deb "$package")" "$root"; done
    check_library "$root/usr"
    grep -Fqx "libdir=\${prefix}/${lib#usr/}" "$root/$lib/pkgconfig/qarvex.pc" ||
        fail "qarvex.pc: $(grep libdir= "$root/$lib/pkgconfig/qarvex.pc")"
    zcat "$root/usr/share/doc/qarvex/changelog.gz" | head -1 | grep -q "^qarvex ($QARVEX_VERSION) " ||
        fail "changelog.gz does not begin with this version"
    ! readelf -d "$root/usr/bin/qarvex" | grep -q 'R\(UN\)\?PATH' || fail "the packaged qarvex has a RUNPATH"
    [ "$(LD_LIBRARY_PATH=$root/$lib "$root/usr/bin/qarvex" --version)" = "qarvex $QARVEX_VERSION" ] ||
        fail "the packaged qarvex --version does not name $QARVEX_VERSION"
    ;;
lintian)
    command -v lintian >/dev/null || fail "lintian is not installed (tools/deps/package.txt)"
    # Informational tags are printed for the record; a warning or an error fails.
    lintian --fail-on error,warning --tag-display-limit 0 \
        "$(deb libqarvex1)" "$(deb libqarvex-dev)" "$(deb qarvex)"
    ;;
*)
    fail "unknown step $step"
    ;;
esac
echo "ok: $step"
