# qarvex.dll and the command line cross-built with MinGW-w64 for 32- and 64-bit Windows
# (targets qarvex_windows_i686 and qarvex_windows_x86_64, trees under QARVEX_WINDOWS_DIR), and
# the kit made from them. They exist in every build folder, so `make windows` and
# `make windows-kit` work whatever target configured it first; they are part of the default
# build only where the Windows tests are, so a build of the Linux library alone (make core,
# the Debian packages) needs no cross-compiler.
include(ExternalProject)
set(QARVEX_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
set(QARVEX_TOOLCHAINS ${PROJECT_SOURCE_DIR}/cmake/toolchains)
if(QARVEX_BUILD_TESTS AND NOT QARVEX_SANITIZE)
  set(qarvex_windows_exclude OFF)
else()
  set(qarvex_windows_exclude ON)
endif()

# Each build keeps its own tree and is brought up to date on every build of this one.
foreach(arch i686 x86_64)
  ExternalProject_Add(qarvex_windows_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${QARVEX_WINDOWS_DIR}/${arch}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${QARVEX_TOOLCHAINS}/mingw-w64-${arch}.cmake
               -DCMAKE_BUILD_TYPE=Release -DQARVEX_BUILD_TESTS=OFF
               -DQARVEX_WERROR=${QARVEX_WERROR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target qarvex qarvex_cli
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL ${qarvex_windows_exclude})
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/windows_kit.cmake)
