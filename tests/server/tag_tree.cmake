telvane_add_test(NAME test_server_tag_tree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tag_tree_test.cpp LIBS telvane_server)
telvane_add_test(NAME test_server_tag_tree_unconstructed
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tag_tree_unconstructed_test.cpp LIBS telvane_server)
telvane_add_test(NAME test_server_tag_tree_threads THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tag_tree_threads_test.cpp LIBS telvane_server)
