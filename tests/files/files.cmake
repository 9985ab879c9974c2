telvane_add_test(NAME test_files THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whole_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/data_folder_test.cpp
  LIBS telvane_files telvane_log)
