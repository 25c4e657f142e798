# Load and fault tests (tests/stress/test_*.py): each starts the real binary
# and pushes it with many clients, hostile input or misbehaving strategies,
# on 127.0.0.1 only and bounded in time. CTest names them stress.<name>.
set(STRESS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../stress)
file(GLOB STRESS_TESTS CONFIGURE_DEPENDS ${STRESS_DIR}/test_*.py)
if(SKIFF_SANITIZE)
  set(STRESS_SANITIZED 1)
else()
  set(STRESS_SANITIZED 0)
endif()
foreach(test_file ${STRESS_TESTS})
  get_filename_component(module ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" name ${module})
  add_test(NAME stress.${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
    WORKING_DIRECTORY ${STRESS_DIR})
  set_tests_properties(stress.${name} PROPERTIES
    ENVIRONMENT "STRATEGY_SERVER=$<TARGET_FILE:strategy-server>;E2E_BUILD_DIR=${CMAKE_BINARY_DIR};STRESS_SANITIZED=${STRESS_SANITIZED}"
    LABELS stress
    TIMEOUT 120)
endforeach()
# The header timeout is 60 s and cannot be shortened from outside.
if(TEST stress.slow_clients)
  set_tests_properties(stress.slow_clients PROPERTIES TIMEOUT 150)
endif()
# Response times are measured: not next to other tests competing for the cores.
if(TEST stress.many_connections)
  set_tests_properties(stress.many_connections PROPERTIES RUN_SERIAL TRUE)
endif()
