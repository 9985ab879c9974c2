telvane_add_test(NAME test_win_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp LIBS telvane_win)
