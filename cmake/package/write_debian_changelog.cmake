# debian/changelog for dpkg-buildpackage, made as the installed changelog is (from CHANGELOG.md,
# for the version in include/qarvex.h, by the maintainer of debian/control):
#   cmake -DSOURCE_DIR=<sources> -DOUTPUT=<file> -P cmake/package/write_debian_changelog.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${SOURCE_DIR}/include/qarvex.h version_lines
     REGEX "^#define QARVEX_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line IN LISTS version_lines)
  string(REGEX MATCH "^#define QARVEX_VERSION_([A-Z]+) ([0-9]+)$" _ "${line}")
  set(version_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(PROJECT_VERSION ${version_MAJOR}.${version_MINOR}.${version_PATCH})
file(STRINGS ${SOURCE_DIR}/debian/control maintainer_line REGEX "^Maintainer: ")
string(REGEX REPLACE "^Maintainer: " "" maintainer "${maintainer_line}")
include(${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake)
qarvex_debian_changelog(${SOURCE_DIR}/CHANGELOG.md ${OUTPUT} "${maintainer}")
