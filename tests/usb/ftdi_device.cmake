telvane_add_test(NAME test_usb_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftdi_device_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bus_faults_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/line_sharing_test.cpp
  LIBS telvane_usb telvane_d2xx
  THREADED)
