telvane_add_test(NAME test_link_exception_texts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exception_texts_test.cpp LIBS telvane_link)
