# The account's tests: the stand-in account service (tests/support/account_service.cpp),
# linked into the tests that talk to it, and a real Secret Service for test_account, whose
# every test runs inside its own D-Bus session with an unlocked gnome-keyring.
find_package(OpenSSL REQUIRED)

add_library(tarvo_test_account_service STATIC ${CMAKE_SOURCE_DIR}/tests/support/account_service.cpp)
target_include_directories(tarvo_test_account_service PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(tarvo_test_account_service PRIVATE ${TARVO_WARNINGS} ${TARVO_TEST_CODE_OPTIONS})
target_link_libraries(tarvo_test_account_service PUBLIC ${TARVO_TEST_CORE} OpenSSL::SSL OpenSSL::Crypto)

# Read by the test loop in CMakeLists.txt before it discovers the tests.
set(TARVO_TEST_LAUNCHER_account ${CMAKE_SOURCE_DIR}/tests/support/keyring-session.sh)

function(tarvo_link_account_test_support)
  foreach(target test_account test_e2e)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE tarvo_test_account_service)
    endif()
  endforeach()
  if(TARGET test_e2e)
    # The end-to-end account tests run the driver inside a keyring session too.
    target_compile_definitions(test_e2e PRIVATE TARVO_KEYRING_SESSION="${TARVO_TEST_LAUNCHER_account}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_link_account_test_support)
