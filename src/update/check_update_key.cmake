# vemra_update_key_problem(<key> <out_var>): compiles update_key_check.cpp
# with update_key.cpp and the base64 it decodes with, the code the program
# checks its key with, for the
# build machine (the host's compiler in a cross-build) and runs it on <key>.
# <out_var> is empty when the key can sign the feed, else the reason. Works
# when configuring and in script mode (cmake -P) alike.
set(VEMRA_UPDATE_KEY_CHECK_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(vemra_update_key_problem key out_var)
  if(CMAKE_CXX_COMPILER AND NOT CMAKE_CROSSCOMPILING)
    set(host_cxx "${CMAKE_CXX_COMPILER}")
  else()
    find_program(VEMRA_HOST_CXX NAMES c++ g++ clang++)
    if(NOT VEMRA_HOST_CXX)
      set(${out_var} "no C++ compiler for the build machine to check the key with" PARENT_SCOPE)
      return()
    endif()
    set(host_cxx "${VEMRA_HOST_CXX}")
  endif()
  set(dir "${VEMRA_UPDATE_KEY_CHECK_DIR}")
  set(tool "${CMAKE_CURRENT_BINARY_DIR}/update-key-check${CMAKE_HOST_EXECUTABLE_SUFFIX}")
  execute_process(
    COMMAND "${host_cxx}" -std=c++20 -O1 "-I${dir}/.." -o "${tool}" "${dir}/update_key_check.cpp" "${dir}/update_key.cpp"
            "${dir}/../core/base64.cpp"
    RESULT_VARIABLE built ERROR_VARIABLE build_log OUTPUT_VARIABLE build_log)
  if(NOT built EQUAL 0)
    set(${out_var} "the key check did not compile: ${build_log}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND "${tool}" "${key}" RESULT_VARIABLE verdict ERROR_VARIABLE reason
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(verdict EQUAL 0)
    set(${out_var} "" PARENT_SCOPE)
  elseif(reason)
    set(${out_var} "${reason}" PARENT_SCOPE)
  else()
    set(${out_var} "the key check failed (${verdict})" PARENT_SCOPE)
  endif()
endfunction()
