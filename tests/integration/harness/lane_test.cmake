# tollrdr_add_lane_test(<name> <sources...> [LABEL <label>] [CORE]): one
# integration test executable on the lane harness; CTest runs each of its
# tests in a process of its own, since the library reads its configuration
# when it is loaded. The tests carry the label "integration", or the one
# given (for instance "concurrency" for the thread-sanitizer stage), and with
# CORE also "core": the link and API suites, the quick check of a build for
# another machine (ctest -L core).
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/test_labels.cmake)

function(tollrdr_add_lane_test name)
  cmake_parse_arguments(PARSE_ARGV 1 _lane "CORE" "LABEL" "")
  if(NOT _lane_LABEL)
    set(_lane_LABEL integration)
  endif()
  add_executable(${name} ${_lane_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE tollrdr_lane_harness GTest::gtest_main)
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 LABELS ${_lane_LABEL})
  if(_lane_CORE)
    tollrdr_label_discovered_tests(${name} ${_lane_LABEL} core)
  endif()
endfunction()
