# The window backend over the system web view (WebView2): configuration and page files from
# Windows resources, the window, the bridge, the plugins' dialogs, and the web view runtime found
# and started by the program itself.
add_library(vexlora_shell_windows STATIC
  context.cpp
  main_thread_windows.cpp
  page_server_windows.cpp
  runtime_failure_windows.cpp
  resources_windows.cpp
  services_windows.cpp
  webview2_runtime_windows.cpp
  window_windows.cpp)
target_link_libraries(vexlora_shell_windows
  PUBLIC vexlora_shell vexlora_webview2_sdk
  PRIVATE vexlora_platform fmt::fmt advapi32 gdi32 ole32 shell32 shlwapi user32 uuid)

# For programs that open the window (the installer, tests): the backend linked in.
add_library(vexlora_shell_linked INTERFACE)
target_sources(vexlora_shell_linked INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/backend_windows.cpp)
target_link_libraries(vexlora_shell_linked INTERFACE vexlora_shell_windows)

# vexlora_embedded_files(TARGET <target> FILES <path> <file> [<path> <file>...])
# Embeds each <file> into the program <target> as a resource that resources::text finds under
# <path> (as "/vexlora/page/index.html"). The numbering must match resources_windows.cpp.
function(vexlora_embedded_files)
  cmake_parse_arguments(E "" "TARGET" "FILES" ${ARGN})
  set(first_id 100)
  set(id ${first_id})
  set(index "")
  set(script "// Written by the build: the files that resources::text reads back.\n")
  set(files ${E_FILES})
  while(files)
    list(POP_FRONT files path file)
    math(EXPR id "${id} + 1")
    string(APPEND index "${path}\n")
    string(APPEND script "${id} RCDATA \"${file}\"\n")
    list(APPEND depends ${file})
  endwhile()
  set(index_file ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded_files.txt)
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded_files.rc)
  string(STRIP "${index}" index)
  file(GENERATE OUTPUT ${index_file} CONTENT "${index}")
  file(GENERATE OUTPUT ${rc_file} CONTENT "${first_id} RCDATA \"${index_file}\"\n${script}")
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS "${depends};${index_file}")
  target_sources(${E_TARGET} PRIVATE ${rc_file})
endfunction()

vexlora_test(NAME main_thread_test SOURCES main_thread_windows_test.cpp LIBS vexlora_shell_windows
  LABELS concurrency)
vexlora_test(NAME com_test SOURCES com_windows_test.cpp LIBS vexlora_shell_windows LABELS unit)
