telvane_add_test(NAME test_remote_modbus_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_device_test.cpp
  LIBS telvane_remote THREADED)
