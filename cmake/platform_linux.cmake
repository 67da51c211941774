# Linux: the platform layer over OpenSSL 3 libcrypto.
if(QARVEX_OPENSSL_ROOT)
  set(OPENSSL_ROOT_DIR ${QARVEX_OPENSSL_ROOT})
  set(OPENSSL_USE_STATIC_LIBS OFF)
endif()
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
target_link_libraries(qarvex_core PUBLIC OpenSSL::Crypto)

function(qarvex_platform_library target)
  target_link_options(${target} PRIVATE
                      -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/api/qarvex.map
                      -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS
                        ${CMAKE_CURRENT_SOURCE_DIR}/src/api/qarvex.map)
endfunction()

# libcrypto through its provider API alone: the deprecated RSA, BN and digest calls bypass the
# providers (and with them a configured FIPS provider). Everything that builds on the core
# sees only the non-deprecated API of OpenSSL 3.0 and later.
target_compile_definitions(qarvex_core PUBLIC OPENSSL_API_COMPAT=0x30000000L OPENSSL_NO_DEPRECATED)
