telvane_add_test(NAME test_link_ftdi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftdi_dev_test.cpp
  LIBS telvane_link)
