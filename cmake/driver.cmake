# tarvo-headless: the back end without a window, driven by JSON lines on standard input. A
# test tool: built beside the program, never installed. tarvo-headless-asan is the same
# driver on the AddressSanitizer build of the back end; the end-to-end tests use it.
set(TARVO_DRIVER_SOURCES
  ${CMAKE_SOURCE_DIR}/tests/driver/headless_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/driver/output_writer.cpp
  ${CMAKE_SOURCE_DIR}/tests/driver/test_hooks.cpp)

function(tarvo_headless_driver name core)
  add_executable(${name} ${TARVO_DRIVER_SOURCES})
  target_compile_options(${name} PRIVATE ${TARVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${core})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

tarvo_headless_driver(tarvo-headless tarvo_core)
tarvo_headless_driver(tarvo-headless-asan ${TARVO_TEST_CORE})
# Only the tests run this one: its own code compiles as theirs does.
target_compile_options(tarvo-headless-asan PRIVATE ${TARVO_TEST_CODE_OPTIONS})

# The test and benchmark targets are defined after this file is read; hook them up at the end.
function(tarvo_driver_dependencies)
  if(TARGET test_e2e)
    add_dependencies(test_e2e tarvo-headless-asan)
  endif()
  if(TARGET headless_driver_bench)
    add_dependencies(headless_driver_bench tarvo-headless)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_driver_dependencies)
