# 64-bit Windows (the build that runs under Wine), from Debian's g++-mingw-w64-x86-64.
set(QARVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
