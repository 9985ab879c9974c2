telvane_add_test(NAME test_win_variant SOURCES ${CMAKE_CURRENT_LIST_DIR}/variant_test.cpp LIBS telvane_win)
