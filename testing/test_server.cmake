# The throwaway PostgreSQL cluster of the tests, and running one test
# executable on both storage backends; included by tests/CMakeLists.txt (CTest
# runs the tests of the directories below the one that enables testing).
#
# test_cluster.start (a CTest fixture) starts the cluster in a directory of
# its own below /tmp, named after the build directory (short: the Unix socket
# lives there); test_cluster.stop stops it and removes it, also when tests
# failed. A test on the server gets TAVLEK_TEST_SERVER=<that directory>.
string(MD5 tavlek_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${tavlek_build_hash}" 0 12 tavlek_build_hash)
set(TAVLEK_TEST_CLUSTER_DIR /tmp/tavlek-pg-${tavlek_build_hash})
set(TAVLEK_TEST_CLUSTER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_cluster.sh)

add_test(NAME test_cluster.start COMMAND ${TAVLEK_TEST_CLUSTER_SCRIPT} start ${TAVLEK_TEST_CLUSTER_DIR})
add_test(NAME test_cluster.stop COMMAND ${TAVLEK_TEST_CLUSTER_SCRIPT} stop ${TAVLEK_TEST_CLUSTER_DIR})
set_tests_properties(test_cluster.start PROPERTIES FIXTURES_SETUP tavlek_test_cluster TIMEOUT 120)
set_tests_properties(test_cluster.stop PROPERTIES FIXTURES_CLEANUP tavlek_test_cluster TIMEOUT 60)

# What a test needs to reach the cluster.
set(TAVLEK_ON_TEST_SERVER FIXTURES_REQUIRED tavlek_test_cluster
    ENVIRONMENT TAVLEK_TEST_SERVER=${TAVLEK_TEST_CLUSTER_DIR})

# Registers the tests of target twice: on the embedded backend, and with the
# prefix "server." on the test cluster, where SERVER_FILTER (a gtest filter)
# leaves out what only the embedded file has; EMBEDDED_FILTER leaves out of
# the first what only a server has.
function(tavlek_discover_tests_on_both_backends target)
  cmake_parse_arguments(ARG "" "SERVER_FILTER;EMBEDDED_FILTER" "PROPERTIES" ${ARGN})
  if(NOT ARG_SERVER_FILTER)
    set(ARG_SERVER_FILTER "*")
  endif()
  if(NOT ARG_EMBEDDED_FILTER)
    set(ARG_EMBEDDED_FILTER "*")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${ARG_EMBEDDED_FILTER}" PROPERTIES ${ARG_PROPERTIES})
  gtest_discover_tests(${target} TEST_PREFIX server. TEST_FILTER "${ARG_SERVER_FILTER}"
                       PROPERTIES ${ARG_PROPERTIES} ${TAVLEK_ON_TEST_SERVER})
endfunction()
