# tollrdr_label_discovered_tests(<target> <label>...): gives every test that
# gtest_discover_tests finds in <target> these labels (all of them: the
# discovery passes a property's value on as one word only). Runs when CTest
# reads the test list, after the discovered tests are defined.
include_guard(GLOBAL)

function(tollrdr_label_discovered_tests target)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  string(REPLACE ";" "\\;" _labels "${ARGN}")
  file(WRITE "${_file}"
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${_labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()
