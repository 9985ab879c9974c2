telvane_add_test(NAME test_win_registry THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp LIBS telvane_win)
