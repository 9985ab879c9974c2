telvane_add_test(NAME test_link_ftdi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftdi_dev_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ftdi_peer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ftdi_chain_test.cpp
  LIBS telvane_link telvane_remote_access)
