# tollrdr_add_script_test(<name> <script> <timeout> [COMPILER_ENV] [ARGS <arg>...]):
# a test, labelled integration, that runs
# `bash <script> <source dir> <build dir> <arg>...` with <script> in the
# calling folder. COMPILER_ENV: the script builds programs of its own, so it
# is told the C compiler (CC) and, in a cross build, the toolchain file.
include_guard(GLOBAL)

function(tollrdr_add_script_test name script timeout)
  cmake_parse_arguments(PARSE_ARGV 3 _arg "COMPILER_ENV" "" "ARGS")
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
      ${_arg_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "integration")
  if(_arg_COMPILER_ENV)
    set(_env "CC=${CMAKE_C_COMPILER}")
    if(CMAKE_CROSSCOMPILING AND CMAKE_TOOLCHAIN_FILE)
      list(APPEND _env "CMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}")
  endif()
endfunction()
