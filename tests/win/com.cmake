telvane_add_test(NAME test_win_com SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_test.cpp LIBS telvane_win)
