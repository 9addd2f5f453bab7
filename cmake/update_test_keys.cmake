# Test builds only: an update-signing key pair made once per build folder with
# minisign (no password), whose public key the build compiles in. Tests sign
# their releases with <build>/update-test-keys/test.key. The secret key never
# leaves the build folder and no release build ever trusts it.
find_program(ZELVIK_MINISIGN minisign REQUIRED)
set(ZELVIK_UPDATE_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/update-test-keys)
if(NOT EXISTS ${ZELVIK_UPDATE_TEST_KEY_DIR}/test.key OR NOT EXISTS ${ZELVIK_UPDATE_TEST_KEY_DIR}/test.pub)
  file(MAKE_DIRECTORY ${ZELVIK_UPDATE_TEST_KEY_DIR})
  execute_process(
    COMMAND ${ZELVIK_MINISIGN} -G -W -f -p ${ZELVIK_UPDATE_TEST_KEY_DIR}/test.pub
            -s ${ZELVIK_UPDATE_TEST_KEY_DIR}/test.key
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test update key pair")
  endif()
endif()
execute_process(COMMAND base64 -w0 ${ZELVIK_UPDATE_TEST_KEY_DIR}/test.pub
  OUTPUT_VARIABLE ZELVIK_UPDATE_PUBKEY RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the test update public key")
endif()
