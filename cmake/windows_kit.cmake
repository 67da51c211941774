# The Windows kit, build/dist/qarvex-<version>-windows.zip, made from the two MinGW-w64 builds
# (targets qarvex_windows_i686 and qarvex_windows_x86_64, trees under QARVEX_WINDOWS_DIR).
set(QARVEX_WINDOWS_KIT ${CMAKE_BINARY_DIR}/dist/qarvex-${PROJECT_VERSION}-windows.zip)
file(GLOB_RECURSE qarvex_kit_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kit/windows/*)

# The sub-builds are always brought up to date, so the zip is remade with every build; it
# takes a second.
if(qarvex_windows_exclude)
  set(qarvex_kit_all)
else()
  set(qarvex_kit_all ALL)
endif()
add_custom_target(windows_kit ${qarvex_kit_all}
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/windows_kit.py
          --source ${PROJECT_SOURCE_DIR} --i686 ${QARVEX_WINDOWS_DIR}/i686
          --x86_64 ${QARVEX_WINDOWS_DIR}/x86_64 --output ${QARVEX_WINDOWS_KIT}
  BYPRODUCTS ${QARVEX_WINDOWS_KIT}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/windows_kit.py ${qarvex_kit_sources}
          ${PROJECT_SOURCE_DIR}/include/qarvex.h ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/security.md
  COMMENT "Windows kit ${QARVEX_WINDOWS_KIT}"
  VERBATIM)
add_dependencies(windows_kit qarvex_windows_i686 qarvex_windows_x86_64)
