# Authenticode signing of the Windows program, when the publisher gives a code-signing
# certificate. Each setting is a cache variable, or the environment variable of the same name.
# The password is never a cache variable: it comes from a file (VEXLORA_SIGNING_PASSWORD_FILE)
# or from VEXLORA_SIGNING_PASSWORD in the build's environment.
set(VEXLORA_SIGNING_CERTIFICATE "" CACHE FILEPATH
    "Code-signing certificate: PKCS#12 (.p12/.pfx), or PEM with VEXLORA_SIGNING_KEY")
set(VEXLORA_SIGNING_KEY "" CACHE STRING
    "PEM private key of a PEM code-signing certificate, or with VEXLORA_SIGNING_PKCS11_MODULE the key's PKCS#11 URI")
set(VEXLORA_SIGNING_PKCS11_MODULE "" CACHE FILEPATH
    "PKCS#11 module of the token or HSM that holds the code-signing key")
set(VEXLORA_SIGNING_COMMAND "" CACHE STRING
    "A signer run with the program's path as its last argument, signing it in place (instead of a certificate)")
set(VEXLORA_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the password of the PKCS#12 file or of the key")
set(VEXLORA_SIGNING_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server (optional)")
set(VEXLORA_SIGNING_VERIFY_ROOTS "" CACHE FILEPATH
    "PEM authorities the tests verify the signed program against (empty: the system's)")

# An environment variable given at configuration is kept in the cache, so that a later
# configuration without it still signs.
function(vexlora_signing_setting name out)
  if(DEFINED ENV{${name}})
    get_property(type CACHE ${name} PROPERTY TYPE)
    get_property(help CACHE ${name} PROPERTY HELPSTRING)
    set(${name} "$ENV{${name}}" CACHE ${type} "${help}" FORCE)
  endif()
  set(${out} "${${name}}" PARENT_SCOPE)
endfunction()

# vexlora_sign_after_build(TARGET <target> DESCRIPTION <text>): signs the target's file after
# each link, or says that it stays unsigned.
function(vexlora_sign_after_build)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;DESCRIPTION" "")
  vexlora_signing_setting(VEXLORA_SIGNING_CERTIFICATE certificate)
  vexlora_signing_setting(VEXLORA_SIGNING_KEY key)
  vexlora_signing_setting(VEXLORA_SIGNING_PASSWORD_FILE password_file)
  vexlora_signing_setting(VEXLORA_SIGNING_TIMESTAMP_URL timestamp_url)
  vexlora_signing_setting(VEXLORA_SIGNING_VERIFY_ROOTS verify_roots)
  vexlora_signing_setting(VEXLORA_SIGNING_PKCS11_MODULE pkcs11_module)
  vexlora_signing_setting(VEXLORA_SIGNING_COMMAND signing_command)
  if((certificate OR signing_command) AND NOT verify_roots)
    set(verify_roots /etc/ssl/certs/ca-certificates.crt)
  endif()
  # What the tests verify the built program against; empty when it is not signed.
  set(VEXLORA_SIGNED_PROGRAM_ROOTS "${verify_roots}" PARENT_SCOPE)
  if(signing_command)
    find_program(OSSLSIGNCODE osslsigncode REQUIRED)
    message(STATUS "The Windows program is signed by the signing command (VEXLORA_SIGNING_COMMAND)")
    add_custom_command(TARGET ${arg_TARGET} POST_BUILD
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/sign-windows-program.sh --command ${signing_command}
        $<TARGET_FILE:${arg_TARGET}>
      VERBATIM)
    return()
  endif()
  if(NOT certificate)
    add_custom_command(TARGET ${arg_TARGET} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E echo
        "$<TARGET_FILE_NAME:${arg_TARGET}> is not signed: no code-signing certificate given (VEXLORA_SIGNING_CERTIFICATE)"
      VERBATIM)
    set(VEXLORA_SIGNED_PROGRAM_ROOTS "" PARENT_SCOPE)
    return()
  endif()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  set(options --certificate ${certificate} --description ${arg_DESCRIPTION})
  if(key)
    # A PKCS#11 URI separates its attributes with ";", which must stay inside the one argument.
    string(REPLACE ";" "\\;" key_argument "${key}")
    list(APPEND options --key "${key_argument}")
  endif()
  if(pkcs11_module)
    if(NOT key MATCHES "^pkcs11:")
      message(FATAL_ERROR "VEXLORA_SIGNING_PKCS11_MODULE needs VEXLORA_SIGNING_KEY to be the key's PKCS#11 URI (pkcs11:...)")
    endif()
    list(APPEND options --pkcs11-module ${pkcs11_module})
  endif()
  if(password_file)
    list(APPEND options --password-file ${password_file})
  endif()
  if(timestamp_url)
    list(APPEND options --timestamp-url ${timestamp_url})
  endif()
  message(STATUS "The Windows program is signed with ${certificate}")
  if(NOT timestamp_url)
    message(STATUS "The signature gets no time stamp (VEXLORA_SIGNING_TIMESTAMP_URL is empty)")
  endif()
  add_custom_command(TARGET ${arg_TARGET} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sign-windows-program.sh ${options}
      $<TARGET_FILE:${arg_TARGET}>
    VERBATIM)
endfunction()
