# The project-store tests and benchmark drive the back end through the headless driver.
function(tarvo_project_store_dependencies)
  if(TARGET test_project AND TARGET tarvo-headless-asan)
    add_dependencies(test_project tarvo-headless-asan)
  endif()
  if(TARGET project_snapshot_bench AND TARGET tarvo-headless)
    add_dependencies(project_snapshot_bench tarvo-headless)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_project_store_dependencies)

# g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then Asio's own
# free) for a mismatched new/delete pair, wherever it inlines a coroutine's ramp.
file(GLOB TARVO_PROJECT_STORE_COROUTINE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/project/*.cpp
  ${CMAKE_SOURCE_DIR}/src/lib/open_project.cpp
  ${CMAKE_SOURCE_DIR}/src/lib/commands/project_commands.cpp)
set_source_files_properties(${TARVO_PROJECT_STORE_COROUTINE_SOURCES}
  PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
