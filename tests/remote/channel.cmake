telvane_add_test(NAME test_remote_channel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp
  LIBS telvane_remote)
# The ANSI code page is chosen once per process, from the environment: one run per choice.
set_property(TEST test_remote_channel APPEND PROPERTY ENVIRONMENT "TELVANE_CODEPAGE=")
foreach(page CP1251 NO-SUCH-CODEPAGE)
  add_test(NAME test_remote_channel_${page} COMMAND test_remote_channel --gtest_filter=ChannelCodePage.*)
  set_tests_properties(test_remote_channel_${page} PROPERTIES LABELS unit
    ENVIRONMENT "TELVANE_CODEPAGE=${page}")
endforeach()
telvane_add_test(NAME test_remote_channel_threads THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/channel_threads_test.cpp
  LIBS telvane_remote)
telvane_add_test(NAME test_remote_late_record
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/late_record_test.cpp
  LIBS telvane_remote)
