# Crypto modules of the daemon's core library (included from nodeagentd/CMakeLists.txt after
# nodeagent_core is defined): ciphers and digests, keys and certificates, OCSP, signed archives.
set(NODEAGENT_SIGNING_PERMISSION "QPKG" CACHE STRING
    "Signing-permission text (4 bytes) that the management server's update signers carry")
set(NODEAGENT_SIGNER_UNIT "QM7Signing" CACHE STRING
    "Organisational unit (10 characters) of the management server's update signers")
string(LENGTH "${NODEAGENT_SIGNING_PERMISSION}" _len)
if(NOT _len EQUAL 4)
  message(FATAL_ERROR "NODEAGENT_SIGNING_PERMISSION must be 4 bytes long")
endif()
string(LENGTH "${NODEAGENT_SIGNER_UNIT}" _len)
if(NOT _len EQUAL 10)
  message(FATAL_ERROR "NODEAGENT_SIGNER_UNIT must be 10 characters long")
endif()

pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

target_sources(nodeagent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nac_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nac_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nac_ocsp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_verify.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/zip_verify.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "NODEAGENT_SIGNING_PERMISSION=\"${NODEAGENT_SIGNING_PERMISSION}\""
  "NODEAGENT_SIGNER_UNIT=\"${NODEAGENT_SIGNER_UNIT}\"")
target_link_libraries(nodeagent_core PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBZIP)

set(_crypto_test_defs
  CRYPTO_FIXTURES_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/crypto_fixtures.sh"
  CRYPTO_PKI_CACHE="${CMAKE_CURRENT_BINARY_DIR}/crypto-test-pki"
  SIGNING_PERMISSION="${NODEAGENT_SIGNING_PERMISSION}"
  SIGNER_UNIT="${NODEAGENT_SIGNER_UNIT}")
add_component_test(nodeagent_crypto_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crypto_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/cipher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/keys_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/zip_verify_test.cpp
  LIBS nodeagent_core)
add_component_test(nodeagent_crypto_slow_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crypto_fixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/ocsp_silent_test.cpp
  LIBS nodeagent_core
  LABELS slow)
if(TARGET nodeagent_crypto_tests)
  target_compile_definitions(nodeagent_crypto_tests PRIVATE ${_crypto_test_defs})
  target_compile_definitions(nodeagent_crypto_slow_tests PRIVATE ${_crypto_test_defs})
endif()
