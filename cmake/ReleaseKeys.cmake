# Checks the release keys of VEXLORA_RELEASE_PUBLIC_KEYS with OpenSSL before anything is built
# with them, and says what a build without them trusts.
string(REGEX REPLACE "[,; \t\r\n]+" ";" release_keys "${VEXLORA_RELEASE_PUBLIC_KEYS}")
list(REMOVE_ITEM release_keys "")
if(NOT release_keys)
  message(STATUS "No release keys (VEXLORA_RELEASE_PUBLIC_KEYS): the program installs whatever "
    "the bucket lists and trusts whoever can write to the bucket")
  return()
endif()
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(key_index 0)
foreach(key IN LISTS release_keys)
  # Every uncompressed P-256 key's DER SubjectPublicKeyInfo starts with these 27 bytes.
  if(NOT key MATCHES "^MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "Release key ${key} is not a P-256 public key in base64 "
      "(the text between the PEM lines of `openssl pkey -pubout`)")
  endif()
  set(pem ${CMAKE_BINARY_DIR}/release-key-${key_index}.pem)
  file(WRITE ${pem} "-----BEGIN PUBLIC KEY-----\n${key}\n-----END PUBLIC KEY-----\n")
  execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -pubin -in ${pem} -pubcheck -noout
    RESULT_VARIABLE key_check OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${pem})
  if(NOT key_check EQUAL 0)
    message(FATAL_ERROR "Release key ${key} is not a valid P-256 public key")
  endif()
  math(EXPR key_index "${key_index} + 1")
endforeach()
list(LENGTH release_keys release_key_count)
message(STATUS "Release keys: ${release_key_count}; the program installs only releases they sign")
