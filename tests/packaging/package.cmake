# The Debian package from this build's executable (ctest -L package). Sanitizer builds would
# package their instrumented executable, so only the plain build checks it; a cross build
# (cmake/cross) packages for its architecture.
if(TELVANE_SANITIZE STREQUAL "none")
  add_test(NAME package
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_package.sh ${PROJECT_BINARY_DIR}/telvane
            ${PROJECT_BINARY_DIR}/package ${TELVANE_DEB_ARCH})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
endif()
