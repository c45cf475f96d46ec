# The desktop shell: the window over WebKitGTK, the embedded front end, the program build/tarvo
# and its test build build/tarvo-e2e (WebDriver automation), and the window's tests.

if(NOT WEBKIT_FOUND OR NOT EGL_FOUND)
  message(WARNING "webkit2gtk-4.1 (>= 2.40) or egl not found: the window and its tests are not built. "
                  "Install the packages with scripts/install-deps.sh.")
  return()
endif()

set(TARVO_SHELL_GENERATED ${CMAKE_BINARY_DIR}/generated/shell)
set(TARVO_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist)

# ---- build-time tool: the Brotli asset table generator ----
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/src/shell/build/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${TARVO_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::GLIB PkgConfig::BROTLI)

# Generates `output` (a C++ source defining tarvo::shell::<function>()) from the folder `dist`;
# any further arguments are what `dist` is made from, in place of the files it holds now.
function(tarvo_embed_assets dist output function)
  set(dist_files ${ARGN})
  if(NOT dist_files)
    file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS ${dist}/*)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND embed_assets ${dist} ${output} ${function}
    DEPENDS embed_assets ${dist_files}
    COMMENT "Embedding the front end from ${dist}"
    VERBATIM)
endfunction()

# ---- the page's bridge script, compiled in ----
set(TARVO_BRIDGE_JS ${CMAKE_SOURCE_DIR}/src/shell/bridge/ipc_bridge.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARVO_BRIDGE_JS})
file(READ ${TARVO_BRIDGE_JS} TARVO_BRIDGE_JS_TEXT)
file(CONFIGURE OUTPUT ${TARVO_SHELL_GENERATED}/bridge_script.cpp
  CONTENT "// Generated from src/shell/bridge/ipc_bridge.js at configure time. Do not edit.
#include \"shell/bridge_script.hpp\"

namespace tarvo::shell {

std::string_view bridge_script() {
    return R\"tarvo_bridge(@TARVO_BRIDGE_JS_TEXT@)tarvo_bridge\";
}

}  // namespace tarvo::shell
" @ONLY)

# ---- the shell library (and its AddressSanitizer twin for the tests) ----
file(GLOB TARVO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)

function(tarvo_shell_library name core)
  add_library(${name} STATIC ${TARVO_SHELL_SOURCES} ${TARVO_SHELL_GENERATED}/bridge_script.cpp)
  target_compile_options(${name} PRIVATE ${TARVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${core} PkgConfig::WEBKIT PkgConfig::EGL)
endfunction()

tarvo_shell_library(tarvo_shell tarvo_core)
if(TARVO_ASAN_TESTS)
  tarvo_shell_library(tarvo_shell_asan tarvo_core_asan)
  target_compile_options(tarvo_shell_asan PRIVATE ${TARVO_ASAN_CODE_OPTIONS})
  set(TARVO_TEST_SHELL tarvo_shell_asan)
else()
  set(TARVO_TEST_SHELL tarvo_shell)
endif()

# ---- the embedded front end and the programs ----
# ui/dist is made by the target ui_dist (CMakeLists.txt).
set(TARVO_HAVE_UI_DIST FALSE)
if(TARGET ui_dist)
  set(TARVO_HAVE_UI_DIST TRUE)
else()
  message(WARNING "There is no front end in ui/ yet: build/tarvo and build/tarvo-e2e are not built.")
endif()

if(TARVO_HAVE_UI_DIST)
  tarvo_embed_assets(${TARVO_UI_DIST} ${TARVO_SHELL_GENERATED}/ui_assets.cpp embedded_assets ${TARVO_UI_DIST_BUILT})
  add_library(tarvo_ui_assets STATIC ${TARVO_SHELL_GENERATED}/ui_assets.cpp)
  target_include_directories(tarvo_ui_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(tarvo_ui_assets ui_dist)

  add_executable(tarvo ${CMAKE_SOURCE_DIR}/src/shell/program/tarvo_main.cpp)
  target_compile_options(tarvo PRIVATE ${TARVO_WARNINGS})
  target_link_libraries(tarvo PRIVATE tarvo_shell tarvo_ui_assets)

  # The test build: everything of the program plus WebDriver automation; never shipped.
  file(GLOB TARVO_AUTOMATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/automation/*.cpp)
  add_executable(tarvo-e2e ${TARVO_AUTOMATION_SOURCES})
  target_compile_options(tarvo-e2e PRIVATE ${TARVO_WARNINGS})
  target_link_libraries(tarvo-e2e PRIVATE tarvo_shell tarvo_ui_assets)
endif()

# ---- tests: test_shell (from tests/shell/) gets the shell and a fixture front end ----
tarvo_embed_assets(${CMAKE_SOURCE_DIR}/tests/shell/fixtures/dist ${TARVO_SHELL_GENERATED}/fixture_assets.cpp fixture_assets)

function(tarvo_link_shell_tests)
  if(NOT TARGET test_shell)
    return()
  endif()
  target_sources(test_shell PRIVATE ${TARVO_SHELL_GENERATED}/fixture_assets.cpp)
  add_dependencies(test_shell embed_assets)
  target_link_libraries(test_shell PRIVATE ${TARVO_TEST_SHELL})
  if(TARVO_HAVE_UI_DIST)
    # The start-up test runs the shipped program itself.
    add_dependencies(test_shell tarvo)
    target_link_libraries(test_shell PRIVATE tarvo_ui_assets)
    target_compile_definitions(test_shell PRIVATE TARVO_HAVE_UI_DIST=1 TARVO_UI_DIST="${TARVO_UI_DIST}")
  endif()
endfunction()
cmake_language(DEFER CALL tarvo_link_shell_tests)

# The stand-in account service of the C++ tests as a process, for the window's tests.
function(tarvo_add_account_standin)
  if(TARGET tarvo_test_account_service AND TARGET tarvo-e2e)
    add_executable(tarvo-account-standin ${CMAKE_SOURCE_DIR}/tests/support/account_service_main.cpp)
    target_compile_options(tarvo-account-standin PRIVATE ${TARVO_WARNINGS} ${TARVO_TEST_CODE_OPTIONS})
    target_link_libraries(tarvo-account-standin PRIVATE tarvo_test_account_service)
    add_dependencies(tarvo-e2e tarvo-account-standin)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_add_account_standin)

# End to end in the real window: WebKitWebDriver under Xvfb, driven by selenium-webdriver.
# A suite drives one window: the program, its web process (software rendering), Xvfb and FFmpeg.
# Its time limits hold on two busy cores, so it holds four of CTest's job slots: with -j8 two suites
# run side by side, or one beside the C++ tests; on a machine of four cores or fewer, one at a time.
# `cost` is about the seconds the suite takes on a busy machine: the longest start first, and the
# short tests fill in around them. A suite's time limit leaves room for the one beside it.
#   tarvo_window_suite(<name> <folder or file under tests/e2e-window> <timeout s> <file limit ms> <cost>
#                      [SKIP <file>...])
# A file named with SKIP is left to a suite of its own. A suite never installs the npm packages:
# scripts/build.sh --test did before CTest started.
function(tarvo_window_suite name tests timeout file_limit_ms cost)
  cmake_parse_arguments(PARSE_ARGV 5 suite "" "" "SKIP")
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e-window/run.sh $<TARGET_FILE:tarvo-e2e> ${TARVO_UI_DIST} ${tests})
  list(JOIN suite_SKIP " " skip)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} PROCESSORS 4 COST ${cost}
    ENVIRONMENT "TARVO_E2E_TIMEOUT_MS=${file_limit_ms};TARVO_E2E_SKIP=${skip};TARVO_E2E_NO_INSTALL=1")
endfunction()

if(TARVO_HAVE_UI_DIST)
  # The window, the launch view and a recording started from it. Every typed key is a round trip to
  # the page, which on a busy machine takes most of a second: the launch view's file alone ran past
  # three minutes on two loaded cores.
  tarvo_window_suite(e2e_window . 900 420000 420)
  # The whole program as a user goes through it, a recording cut short by SIGKILL, one ended by
  # SIGTERM and by SIGHUP (a closing terminal), and one whose database another program holds while
  # the user adds markers and stops (four minutes in all on eight loaded cores).
  tarvo_window_suite(e2e_whole_program whole-program 900 540000 360 SKIP busy-database-edits.test.js)
  # Notes, markers and the clip editor's saves while another program holds the database, and the
  # window through 40 s of quiet after a 30 s lock (about three minutes): beside the others.
  tarvo_window_suite(e2e_busy_edits whole-program/busy-database-edits.test.js 600 420000 200)
  # Clips and the full recording: a recording, its full recording, the clip editor and clip exports,
  # and a clip's edit and export in a locale whose decimal point is not ".".
  tarvo_window_suite(e2e_clips clips 900 540000 300)
  # The workspace of a live recording: preview, keys, notes and markers, timeline, a reconnection.
  # Its three files took ten minutes on two cores kept busy, the layout file alone seven: that one
  # runs beside the others.
  tarvo_window_suite(e2e_workspace workspace 900 600000 200 SKIP layout.test.js)
  tarvo_window_suite(e2e_workspace_layout workspace/layout.test.js 1300 600000 480)
  # The page loaded again after its web view's process crashed, and after it stopped answering for
  # the program's 30 s limit.
  tarvo_window_suite(e2e_page_lost page-lost 720 600000 360)
  # The live preview across a stream that drops and comes back: a viewer who steps back and one who
  # follows live (two files of about three minutes each on a busy machine).
  tarvo_window_suite(e2e_reconnect reconnect 900 420000 420)
  # The live preview past three drops: a press on the timeline shows the picture the timeline names.
  # About a minute of recording and two minutes in all when idle.
  tarvo_window_suite(e2e_past_drops past-drops 480 420000 200)
endif()

# The window tests' runner itself: which files run a second time after a lost web view.
add_test(NAME e2e_window_runner
  COMMAND node --test ${CMAKE_SOURCE_DIR}/tests/e2e-window/runner/second-run.test.js)
set_tests_properties(e2e_window_runner PROPERTIES TIMEOUT 300)

# The real-window benchmark of the timeline runs the test build of the program.
function(tarvo_window_bench_dependencies)
  if(TARGET timeline_window_bench AND TARGET tarvo-e2e)
    add_dependencies(timeline_window_bench tarvo-e2e)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_window_bench_dependencies)
