telvane_add_fuzzer(NAME fuzz_registry_hive
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_registry_hive.cpp
  LIBS telvane_win)
