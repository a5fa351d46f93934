# Run by ctest in script mode from a scratch folder: configuring's check of
# the update key, the tool compiled and run as a configure does, over keys
# it must refuse and one it must take.
include("${VEMRA_SOURCE_DIR}/src/update/check_update_key.cmake")

set(failures "")
function(expect key wanted)
  vemra_update_key_problem("${key}" problem)
  if(wanted STREQUAL "ok" AND problem)
    set(failures "${failures}\n${key}: refused (${problem})" PARENT_SCOPE)
  elseif(NOT wanted STREQUAL "ok" AND NOT problem MATCHES "${wanted}")
    set(failures "${failures}\n${key}: '${problem}', not '${wanted}'" PARENT_SCOPE)
  endif()
endfunction()

expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "small order")  # all zero
expect("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "small order")  # the identity
expect("7P////////////////////////////////////////8=" "small order")  # order 2, sign bit set
expect("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=" "not valid base64")
expect("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=" "ok")  # RFC 8032's first test key

if(failures)
  message(FATAL_ERROR "the update key check at configure time:${failures}")
endif()
