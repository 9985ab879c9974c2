telvane_add_test(NAME test_remote_dev
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_dev_test.cpp
  LIBS telvane_remote_access)
