# Installation of the Linux build, as a system library is installed: the shared library with its
# SONAME and links, the header, the command line with its manual page, a pkg-config file and a
# CMake package. `make package` builds the Debian packages from debian/ with these same rules.
include(CMakePackageConfigHelpers)

option(QARVEX_INSTALL "Generate the install rules and the package" ${PROJECT_IS_TOP_LEVEL})

# libqarvex.so.1.0.0 with SONAME libqarvex.so.1: programs linked against 1.x keep running on any
# later 1.y, and the major version changes only with the interface.
set_target_properties(qarvex PROPERTIES VERSION ${PROJECT_VERSION}
                                        SOVERSION ${PROJECT_VERSION_MAJOR})

# The installed command line finds the library beside it, wherever the tree was installed or
# unpacked (RUNPATH, so LD_LIBRARY_PATH still comes first); the build tree's keeps its
# absolute path to the build folder.
file(RELATIVE_PATH qarvex_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(qarvex_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${qarvex_bin_to_lib}")
target_link_options(qarvex_cli PRIVATE -Wl,--enable-new-dtags)

if(NOT QARVEX_INSTALL)
  return()
endif()

set(QARVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qarvex)
# The maintainer named in the changelog is the one of the Debian packages (debian/control).
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/control qarvex_maintainer_line REGEX "^Maintainer: ")
string(REGEX REPLACE "^Maintainer: " "" QARVEX_PACKAGE_MAINTAINER "${qarvex_maintainer_line}")

# A shared library is not executable (Debian's policy, and what lintian checks).
install(TARGETS qarvex EXPORT qarvex-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS qarvex_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qarvex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The manual page and the changelog are installed compressed, without a timestamp in the gzip
# header so that two builds of the same sources give the same files.
set(qarvex_doc_build ${PROJECT_BINARY_DIR}/install-files)
file(MAKE_DIRECTORY ${qarvex_doc_build})
add_custom_command(OUTPUT ${qarvex_doc_build}/qarvex.1.gz
                   COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/cli/qarvex.1
                           ${qarvex_doc_build}/qarvex.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/cli/qarvex.1 VERBATIM)
include(${CMAKE_CURRENT_LIST_DIR}/package/debian_changelog.cmake)
qarvex_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${qarvex_doc_build}/changelog
                        "${QARVEX_PACKAGE_MAINTAINER}")
add_custom_command(OUTPUT ${qarvex_doc_build}/changelog.gz
                   COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${qarvex_doc_build}/changelog
                           ${qarvex_doc_build}/changelog.gz
                   DEPENDS ${qarvex_doc_build}/changelog VERBATIM)
add_custom_target(qarvex_install_files ALL
                  DEPENDS ${qarvex_doc_build}/qarvex.1.gz ${qarvex_doc_build}/changelog.gz)
install(FILES ${qarvex_doc_build}/qarvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${qarvex_doc_build}/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/security.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config: its paths name the prefix, which `cmake --install --prefix` and the package choose
# only when installing, so the file is written then (below DESTDIR, like every other file).
install(CODE "set(qarvex_pc_template \"${CMAKE_CURRENT_LIST_DIR}/qarvex.pc.in\")
set(qarvex_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
set(qarvex_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(qarvex_pc_version \"${PROJECT_VERSION}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_pkgconfig.cmake)

# The CMake package: find_package(qarvex) gives qarvex::qarvex with its include folder. The
# files locate the installed tree from their own place, so the tree can move.
install(EXPORT qarvex-targets NAMESPACE qarvex:: DESTINATION ${QARVEX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qarvex-config.cmake.in
                              ${PROJECT_BINARY_DIR}/qarvex-config.cmake
                              INSTALL_DESTINATION ${QARVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qarvex-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qarvex-config.cmake
              ${PROJECT_BINARY_DIR}/qarvex-config-version.cmake
        DESTINATION ${QARVEX_CMAKE_DIR})
