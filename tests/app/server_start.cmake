telvane_add_test(NAME test_app_start THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_start_test.cpp LIBS telvane_app telvane_discovery telvane_d2xx)
