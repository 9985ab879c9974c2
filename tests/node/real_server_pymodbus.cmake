# The telvane executable against pymodbus slaves on pty pairs, one bus a fault: statuses,
# freshness and the operator log read through OPC UA and standard error.
if(NODE_TEST_COMMAND)
  add_test(NAME node_real_server_pymodbus
    COMMAND ${NODE_TEST_COMMAND} ${PROJECT_SOURCE_DIR}/tests/node/real_server_pymodbus.test.mjs)
  set_tests_properties(node_real_server_pymodbus PROPERTIES LABELS "node" TIMEOUT 400
    ENVIRONMENT "TELVANE_EXECUTABLE=${TELVANE_RUN_SERVER}")
endif()
