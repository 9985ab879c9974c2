telvane_add_test(NAME test_discovery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanner_test.cpp
  LIBS telvane_discovery telvane_d2xx
  THREADED)
