# The folders of src/ stand on floors that point one way; a test names any include that
# makes two of them reach each other.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME folder_graph COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/folder_graph.py ${CMAKE_SOURCE_DIR})
endif()
