telvane_add_test(NAME test_opckit_server_kind THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_kind_test.cpp LIBS telvane_opckit)
telvane_add_test(NAME test_opckit_serving_side
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serving_side_test.cpp LIBS telvane_opckit)
