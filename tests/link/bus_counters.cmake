telvane_add_test(NAME test_link_bus_counters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_counters_test.cpp
  LIBS telvane_link)
