# Sanitizer reports of every program a test starts (simulators, the launcher,
# the service, tools), not only of the test binary itself: each test runs with
# a log_path under the build, so a report of a spawned program lands in a file
# instead of a console nobody reads. The first test clears the folder, the last
# one fails on any report there and prints it.
#
# iot_watch_sanitizer_logs() (IotModule.cmake) gives a directory's tests the
# environment and the fixture when the directory is done: a test's properties
# can only be set in the directory that made it. Suppressions live in
# tests/sanitizer/<asan|tsan>.supp, each with its reason.
if(NOT IOT_SANITIZE OR NOT IOT_BUILD_TESTS)
  return()
endif()
add_test(NAME sanitizer_logs_clear
         COMMAND ${CMAKE_COMMAND} -DDIR=${IOT_SANITIZER_LOG_DIR} -DMODE=clear -P ${PROJECT_SOURCE_DIR}/cmake/sanitizer_logs.cmake)
add_test(NAME sanitizer_logs_check
         COMMAND ${CMAKE_COMMAND} -DDIR=${IOT_SANITIZER_LOG_DIR} -DMODE=check -P ${PROJECT_SOURCE_DIR}/cmake/sanitizer_logs.cmake)
set_tests_properties(sanitizer_logs_clear PROPERTIES FIXTURES_SETUP sanitizer_logs)
set_tests_properties(sanitizer_logs_check PROPERTIES FIXTURES_CLEANUP sanitizer_logs)
