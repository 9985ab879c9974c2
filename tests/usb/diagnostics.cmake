# The bus diagnostics through the whole stack on the simulator.
telvane_add_test(NAME test_usb_diagnostics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cpp
  LIBS telvane_usb telvane_d2xx
  THREADED)
