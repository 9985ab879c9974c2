# The Sparkplug B publisher: unit tests of its settings and of the edge node over an address
# space, the publisher's thread against a mosquitto of the test's own, and the telvane executable
# against mosquitto with the npm Sparkplug codec as the independent host.
if(NODE_TEST_COMMAND)
  foreach(topic sparkplug sparkplug_forward sparkplug_servers)
    add_test(NAME node_${topic}
      COMMAND ${NODE_TEST_COMMAND} ${PROJECT_SOURCE_DIR}/tests/node/${topic}.test.mjs)
    set_tests_properties(node_${topic} PROPERTIES LABELS "node;threaded" TIMEOUT 600
      ENVIRONMENT "TELVANE_EXECUTABLE=${TELVANE_RUN_SERVER}")
  endforeach()
  # A real broker cluster of three RabbitMQ nodes, the one under the node killed. Not run under
  # TSan: its failover is the two-broker test's code, which is; the cluster's start is most of
  # its time. The script runs its tests itself, without node's parent runner, which (node 20) can
  # spin for ever on the last output of a test process that ended on a failure instead of
  # reporting it.
  set(node_direct ${NODE_TEST_COMMAND})
  list(REMOVE_ITEM node_direct --test)
  add_test(NAME node_sparkplug_cluster
    COMMAND ${node_direct} ${PROJECT_SOURCE_DIR}/tests/node/sparkplug_cluster.test.mjs)
  set_tests_properties(node_sparkplug_cluster PROPERTIES LABELS "node" TIMEOUT 420
    ENVIRONMENT "TELVANE_EXECUTABLE=${TELVANE_RUN_SERVER}")
endif()
telvane_add_test(NAME test_sparkplug_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparkplug_settings_test.cpp LIBS telvane_sparkplug telvane_history)
telvane_add_test(NAME test_sparkplug_edge_node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparkplug_edge_node_test.cpp LIBS telvane_sparkplug telvane_history)
telvane_add_test(NAME test_sparkplug_publisher THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparkplug_publisher_test.cpp LIBS telvane_sparkplug telvane_history)
telvane_add_test(NAME test_sparkplug_host_state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparkplug_host_state_test.cpp LIBS telvane_sparkplug telvane_history)
if(NODE_TEST_COMMAND)
  add_test(NAME node_sparkplug_host
    COMMAND ${NODE_TEST_COMMAND} ${PROJECT_SOURCE_DIR}/tests/node/sparkplug_host.test.mjs)
  set_tests_properties(node_sparkplug_host PROPERTIES LABELS "node;threaded" TIMEOUT 600
    ENVIRONMENT "TELVANE_EXECUTABLE=$<TARGET_FILE:telvane>")
endif()
telvane_add_test(NAME test_sparkplug_backfill
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sparkplug_backfill_test.cpp LIBS telvane_sparkplug telvane_history)
