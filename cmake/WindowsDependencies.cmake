# What the Windows build takes from the host: only libraries' headers (fmt's compiled part is
# built from its headers here) and the test framework's sources. The system's own libraries
# (WinHTTP, BCrypt, XmlLite, ...) come with MinGW-w64.
#
# The host's /usr/include never goes on the cross compiler's path: it holds Linux headers (and
# other libraries' headers) that would silently take the place of the Windows ones. Instead a
# folder in the build tree links to exactly the three libraries the program uses.
set(header_only_dir ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_only_dir})
foreach(library fmt nlohmann CLI)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing; install the packages in scripts/debian-packages.txt")
  endif()
  file(CREATE_LINK /usr/include/${library} ${header_only_dir}/${library} SYMBOLIC)
endforeach()

# fmt's compiled part, built once rather than in every source file that formats.
add_library(vexlora_fmt STATIC ${PROJECT_SOURCE_DIR}/native/windows/fmt/fmt_compiled.cpp)
target_include_directories(vexlora_fmt SYSTEM PUBLIC ${header_only_dir})
add_library(fmt::fmt ALIAS vexlora_fmt)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_only_dir})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_only_dir})

find_package(Threads REQUIRED)

# No Windows build of Google Benchmark exists here; the benchmarks measure the Linux program.
set(VEXLORA_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks" FORCE)

if(VEXLORA_BUILD_TESTS)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # Tests run under Wine in a prefix of this build folder; the test script boots it once with
  # the second script before ctest starts, since each test process would otherwise wait for it.
  set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE
    @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-boot.in ${CMAKE_BINARY_DIR}/wine-boot
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE
    @ONLY)
endif()

# The WebView2 SDK header, fetched at set-up by scripts/fetch-webview2-sdk.sh into a git-ignored
# folder (the SDK is never committed). Without it the window cannot be built, and the build stops
# here rather than leave the window out.
set(webview2_pin ${PROJECT_SOURCE_DIR}/native/windows/webview2/sdk.pin)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${webview2_pin})
file(STRINGS ${webview2_pin} webview2_version REGEX "^version=")
file(STRINGS ${webview2_pin} webview2_sha512 REGEX "^sha512=")
string(REPLACE "version=" "" webview2_version "${webview2_version}")
string(REPLACE "sha512=" "" webview2_sha512 "${webview2_sha512}")
# Empty: where the fetch leaves the pinned version, so that a new pin is looked for at once.
set(VEXLORA_WEBVIEW2_SDK_DIR "" CACHE PATH
  "Folder with the WebView2 SDK's WebView2.h (empty: .cache/webview2-sdk/<pinned version>)")
set(webview2_sdk_dir ${VEXLORA_WEBVIEW2_SDK_DIR})
if(NOT webview2_sdk_dir)
  set(webview2_sdk_dir ${PROJECT_SOURCE_DIR}/.cache/webview2-sdk/${webview2_version})
endif()
set(webview2_stamp ${webview2_sdk_dir}/package.sha512)
if(EXISTS ${webview2_stamp})
  file(STRINGS ${webview2_stamp} webview2_fetched_sha512 LIMIT_COUNT 1)
endif()
if(NOT EXISTS ${webview2_sdk_dir}/WebView2.h OR NOT webview2_fetched_sha512 STREQUAL webview2_sha512)
  message(FATAL_ERROR "The WebView2 SDK ${webview2_version} is not in ${webview2_sdk_dir}; "
    "fetch it with: ${PROJECT_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh")
endif()
add_library(vexlora_webview2_sdk INTERFACE)
# The SDK's header is not ours to warn about (in C it declares its interface ids extern and
# initialises them); it also carries MSVC's pragmas.
target_include_directories(vexlora_webview2_sdk SYSTEM INTERFACE ${webview2_sdk_dir})
target_include_directories(vexlora_webview2_sdk INTERFACE
  ${PROJECT_SOURCE_DIR}/native/windows/webview2/include)
target_compile_options(vexlora_webview2_sdk INTERFACE -Wno-unknown-pragmas)
