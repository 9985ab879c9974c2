telvane_add_test(NAME test_history_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_test.cpp LIBS telvane_history)
telvane_add_test(NAME test_history_recorder THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_recorder_test.cpp LIBS telvane_history)
telvane_add_test(NAME test_history_events
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_store_test.cpp LIBS telvane_history)
telvane_add_test(NAME test_history_store_reads THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_store_read_test.cpp LIBS telvane_history)
telvane_add_test(NAME test_history_tail_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tail_log_test.cpp LIBS telvane_history)
