# Windows: the platform layer over advapi32 (CryptoAPI) and kernel32, built with MinGW-w64.
enable_language(RC)
target_link_libraries(qarvex_core PUBLIC advapi32)

# The module definition fixes the export names, their ordinals and the module name. The 32-bit
# build links with the decorated list and strips the decorations from the export table
# (--kill-at); its import library is made from the same list by dlltool, which keeps the
# decorated symbols that stdcall callers reference and binds them to the plain names. The 64-bit
# ABI has no decorations, so there the list is used without them.
set(QARVEX_DEF_SOURCE ${PROJECT_SOURCE_DIR}/src/api/windows/qarvex.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QARVEX_DEF ${QARVEX_DEF_SOURCE})
else()
  file(READ ${QARVEX_DEF_SOURCE} qarvex_def_text)
  string(REGEX REPLACE "@[0-9]+ " " " qarvex_def_text "${qarvex_def_text}")
  set(QARVEX_DEF ${CMAKE_CURRENT_BINARY_DIR}/qarvex.def)
  file(WRITE ${QARVEX_DEF} "${qarvex_def_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QARVEX_DEF_SOURCE})
endif()

# qarvex.dll with its version resource. The C and C++ runtimes and winpthread are linked in, so
# the DLL imports nothing but the system's own DLLs.
function(qarvex_platform_library target)
  target_sources(${target} PRIVATE ${QARVEX_DEF} ${PROJECT_SOURCE_DIR}/src/api/windows/qarvex.rc
                                   ${PROJECT_SOURCE_DIR}/src/api/windows/dll_main.cpp)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME qarvex IMPORT_PREFIX ""
                                             IMPORT_SUFFIX ".lib")
  target_link_options(${target} PRIVATE -static -Wl,--kill-at -Wl,--no-undefined)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # dlltool names the library's symbols after the path it writes to: a bare file name keeps
    # the build folder out of the import library that ships.
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${QARVEX_DEF}
                               --dllname qarvex.dll
                               --output-lib $<TARGET_LINKER_FILE_NAME:${target}>
                       WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
                       VERBATIM)
  endif()
endfunction()
