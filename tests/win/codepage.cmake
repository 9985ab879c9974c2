telvane_add_test(NAME test_win_codepage SOURCES ${CMAKE_CURRENT_LIST_DIR}/codepage_test.cpp LIBS telvane_win)
