telvane_add_test(NAME test_win_codepage SOURCES ${CMAKE_CURRENT_LIST_DIR}/codepage_test.cpp LIBS telvane_win)
# The ANSI code page is chosen once per process, from the environment: one run per choice.
set_property(TEST test_win_codepage APPEND PROPERTY ENVIRONMENT "TELVANE_CODEPAGE=")
foreach(page CP1251 TSCII NO-SUCH-CODEPAGE)
  add_test(NAME test_win_codepage_${page}
    COMMAND test_win_codepage --gtest_filter=AnsiFromEnvironment.*)
  set_tests_properties(test_win_codepage_${page} PROPERTIES LABELS unit
    ENVIRONMENT "TELVANE_CODEPAGE=${page}")
endforeach()
