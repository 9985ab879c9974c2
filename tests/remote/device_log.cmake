telvane_add_test(NAME test_remote_device_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_log_test.cpp
  LIBS telvane_remote THREADED)
