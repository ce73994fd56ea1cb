# oxa_netns_test(<name> LABEL <area> SOURCES ... [DEPS ...])
#   oxa_test whose every case runs through tests/netns_wrapper.sh: private
#   mount and network namespaces with loopback only and a test CA in place of
#   libcurl's CA bundle (the script's header tells what the test gets). A
#   machine that refuses the namespaces reports the cases skipped.
#
# oxa_netns_wrap(<test name>...)
#   For plain add_test entries: call after add_test(NAME <n> COMMAND
#   ${OXA_NETNS_WRAPPER} <command...>) to mark exit status 77 as skipped.
set(OXA_NETNS_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/netns_wrapper.sh)

function(oxa_netns_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} oxa_test_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # gtest_discover_tests runs the cases (and the listing, which the script
  # passes through) through the target's emulator.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${OXA_NETNS_WRAPPER})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 120 SKIP_RETURN_CODE 77)
endfunction()

function(oxa_netns_wrap)
  set_tests_properties(${ARGN} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
