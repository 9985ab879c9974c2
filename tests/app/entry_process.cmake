# Runs the telvane executable itself, so it needs it built.
telvane_add_test(NAME test_app_entry_process THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_process_test.cpp LIBS telvane_app)
add_dependencies(test_app_entry_process telvane)
