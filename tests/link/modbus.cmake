telvane_add_test(NAME test_link_modbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_master_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/modbus_allocation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/exceptions_test.cpp
  LIBS telvane_link)
