# zelvik_e2e_test(NAME name COMMAND cmd... [TIMEOUT s] [PROCESSORS n] [COST s])
#
# An end-to-end test: the real shell or a probe against loopback servers on
# the test build's fixed ports. It runs through tests/isolated.sh in a network
# namespace and a /tmp of its own (the checkout and the build tree put back
# there at their own paths when they lie under /tmp), so its ports, port-lock
# files and X display are its own and such tests run side by side. Where this machine cannot make
# those namespaces (found once, at configure time), every such test takes the
# locks of the fixed ports it may bind and they run one after another.
#
# COST is about how many seconds the test takes alone. A clean clone has no
# timings of earlier runs, and ctest then starts tests in order of COST: the
# end-to-end tests, which mostly wait, start first and the many short unit
# tests fill the cores around them, where otherwise the longest would start
# last and run alone at the end.

# The X display of a test under Xvfb. -noreset: by default Xvfb resets
# whenever its last client leaves, and a client that connects during a reset
# (a start of the shell while the test's xdotool has just looked for a window)
# is refused; a desktop session, which always has clients, never resets.
set(ZELVIK_XVFB xvfb-run -a -s "-screen 0 1280x800x24 -noreset")

set(ZELVIK_ISOLATE ${CMAKE_SOURCE_DIR}/tests/isolated.sh)
execute_process(COMMAND ${ZELVIK_ISOLATE} --probe RESULT_VARIABLE zelvik_isolate_result
  OUTPUT_QUIET ERROR_QUIET)
if(zelvik_isolate_result EQUAL 0)
  set(ZELVIK_E2E_ISOLATED ON)
else()
  set(ZELVIK_E2E_ISOLATED OFF)
  message(STATUS "No network namespace of their own here: end-to-end tests run one after another")
endif()

function(zelvik_e2e_test)
  cmake_parse_arguments(E "" "NAME;TIMEOUT;PROCESSORS;COST" "COMMAND" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 900)
  endif()
  if(NOT E_PROCESSORS)
    set(E_PROCESSORS 1)
  endif()
  if(NOT E_COST)
    set(E_COST 60)
  endif()
  add_test(NAME ${E_NAME} COMMAND ${ZELVIK_ISOLATE} ${E_COMMAND})
  set_tests_properties(${E_NAME} PROPERTIES TIMEOUT ${E_TIMEOUT} PROCESSORS ${E_PROCESSORS}
    COST ${E_COST} LABELS e2e ENVIRONMENT "ZELVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(NOT ZELVIK_E2E_ISOLATED)
    set_tests_properties(${E_NAME} PROPERTIES
      RESOURCE_LOCK "e2e_ports;push_ports;zelvik_port_47163;zelvik_port_47164")
  endif()
endfunction()

# zelvik_fixed_port_tests(target)
#
# A unit-test binary that binds a fixed loopback port of the shell (the
# sign-in and picker callback ports). Those ports lie in the kernel's range of
# ephemeral ports, so on the machine's own network any connection another test
# makes can take one as its local port for a moment, and the bind fails. Where
# namespaces can be made, the binary (its test listing too) runs through
# tests/isolated.sh, with a loopback of its own; the port lock files and
# RESOURCE_LOCK names still keep it apart where they cannot.
function(zelvik_fixed_port_tests target)
  if(ZELVIK_E2E_ISOLATED)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ZELVIK_ISOLATE})
  endif()
endfunction()
