telvane_add_test(NAME test_opckit_history_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_test.cpp LIBS telvane_opckit)
telvane_add_test(NAME test_opckit_history_recorder THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_recorder_test.cpp LIBS telvane_opckit)
