telvane_add_test(NAME test_opckit_address_space
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_space_test.cpp LIBS telvane_opckit)
telvane_add_test(NAME test_opckit_address_space_threads THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_space_threads_test.cpp LIBS telvane_opckit)
