# 32-bit Windows (the shipped qarvex.dll), from Debian's g++-mingw-w64-i686.
set(QARVEX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
