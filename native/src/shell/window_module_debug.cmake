# Files a module with its symbols where debuggers and profilers look it up by build ID:
# <DEBUG_DIR>/.build-id/<first two hex digits>/<the rest>.debug.
# Usage: cmake -DREADELF=<readelf> -DMODULE=<module> -DDEBUG_DIR=<folder> -P window_module_debug.cmake
execute_process(COMMAND ${READELF} --notes ${MODULE} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${MODULE} carries no build ID")
endif()
file(MAKE_DIRECTORY ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1})
file(COPY_FILE ${MODULE} ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug ONLY_IF_DIFFERENT)
