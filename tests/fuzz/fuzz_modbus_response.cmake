telvane_add_fuzzer(NAME fuzz_modbus_response
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_modbus_response.cpp
  LIBS telvane_link)
