telvane_add_test(NAME test_opckit_change_journal
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/change_journal_test.cpp LIBS telvane_opckit)
telvane_add_test(NAME test_opckit_change_journal_threads THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/change_journal_threads_test.cpp LIBS telvane_opckit)
