# 32-bit Windows (the shipped qarvex.dll), from Debian's g++-mingw-w64-i686.
set(QARVEX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# SSE2, which every processor that runs a supported 32-bit Windows (8 and later) has. Without it
# the core's 16-byte vector code would be built for x87 registers, which GCC refuses (-Wpsabi).
set(CMAKE_C_FLAGS_INIT -msse2)
set(CMAKE_CXX_FLAGS_INIT -msse2)
