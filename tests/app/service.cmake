# The server as a service: what the service manager hears through NOTIFY_SOCKET, within one
# process (a hung scanner) and from the telvane executable (ready, stop on SIGTERM), and the
# operator log of a whole installation on the simulator.
telvane_add_test(NAME test_app_service_notify THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_notify_test.cpp
  LIBS telvane_app telvane_discovery telvane_d2xx telvane_log)
telvane_add_test(NAME test_app_service_process THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_process_test.cpp LIBS telvane_app)
add_dependencies(test_app_service_process telvane)
