# Shared part of the MinGW-w64 cross toolchains; the including file sets QARVEX_MINGW_TRIPLE
# and CMAKE_SYSTEM_PROCESSOR. The posix thread model is required: the core uses std::mutex and
# std::atomic, which libstdc++ builds over winpthread in that model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${QARVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QARVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QARVEX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QARVEX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QARVEX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QARVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their runtimes, so they start on any Windows (or Wine) without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
