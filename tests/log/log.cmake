telvane_add_test(NAME test_log THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp ${CMAKE_CURRENT_LIST_DIR}/flap_limiter_test.cpp
  LIBS telvane_log)
