# The recording benchmark drives the release build of the headless driver.
function(tarvo_recording_bench_dependencies)
  if(TARGET recording_bench AND TARGET tarvo-headless)
    add_dependencies(recording_bench tarvo-headless)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarvo_recording_bench_dependencies)
