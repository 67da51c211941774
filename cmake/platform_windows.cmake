# Windows: the platform layer over advapi32 (CryptoAPI) and kernel32, built with MinGW-w64.
enable_language(RC)
target_link_libraries(qarvex_core PUBLIC advapi32)

# The module definition fixes the export names, their ordinals and the module name. The 32-bit
# build links with the decorated list and strips the decorations from the export table
# (--kill-at), so the DLL exports the plain names. The 64-bit ABI has no decorations, so there
# the list is used without them.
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

find_program(QARVEX_LLVM_DLLTOOL llvm-dlltool)
if(NOT QARVEX_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool (Debian's llvm package) makes the import libraries")
endif()

# qarvex.dll with its version resource. The C and C++ runtimes and winpthread are linked in, so
# the DLL imports nothing but the system's own DLLs.
function(qarvex_platform_library target)
  target_sources(${target} PRIVATE ${QARVEX_DEF} ${PROJECT_SOURCE_DIR}/src/api/windows/qarvex.rc
                                   ${PROJECT_SOURCE_DIR}/src/api/windows/dll_main.cpp)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME qarvex IMPORT_PREFIX ""
                                             IMPORT_SUFFIX ".lib")
  target_link_options(${target} PRIVATE -static -Wl,--kill-at -Wl,--no-undefined)
  # The import library is made from the same list by llvm-dlltool, in the form Microsoft's lib
  # writes (short import members), which Microsoft-style linkers take with /SAFESEH, as 32-bit
  # Visual Studio projects link, and which GNU ld takes as well; GNU dlltool's objects carry no
  # safe exception handler table, so /SAFESEH refuses them. For 32-bit callers it keeps the
  # decorated stdcall symbols that C compilers reference (_rsa_PuEnc@8, __imp__rsa_PuEnc@8) and
  # binds them to the plain names (-k).
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
    set(kill_at -k)
  else()
    set(machine i386:x86-64)
    set(kill_at)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${QARVEX_LLVM_DLLTOOL} -m ${machine} ${kill_at} -d ${QARVEX_DEF}
                             -D qarvex.dll -l $<TARGET_LINKER_FILE:${target}>
                     VERBATIM)
endfunction()
