# The telvane executable on the emulated USB chips (tests/d2xx/usb_emulator.cmake): the
# real-hardware path through the real libftdi1, a chip pulled and plugged back.
telvane_add_test(NAME test_app_usb_emulated THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_emulated_process_test.cpp LIBS telvane_log)
add_dependencies(test_app_usb_emulated telvane usb_emulator)
