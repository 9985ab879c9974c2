telvane_add_fuzzer(NAME fuzz_history_tail
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_history_tail.cpp
  LIBS telvane_history)
