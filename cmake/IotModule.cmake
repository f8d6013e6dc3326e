# Where the declarations of the module's modem service libraries (QMI, DSI,
# location) live: our own headers of the interface the product uses.
set(IOT_VENDOR_INCLUDE ${PROJECT_SOURCE_DIR}/vendor/include CACHE PATH "headers declaring the module's modem service interface")
# iot_module(NAME [DEPS lib...]): one static library per subsystem folder, built
# from every .cpp/.c in it (recursively). The product links them all whole.
function(iot_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(iot_${name} STATIC ${srcs})
  # The modem service interface is declared by its headers in vendor/include
  # with or without the simulators (on a PC our stand-in provides the code).
  target_include_directories(iot_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
    ${IOT_VENDOR_INCLUDE})
  target_compile_definitions(iot_${name} PUBLIC IOT_BUILDING_LIB=1)
  target_link_libraries(iot_${name} PUBLIC Threads::Threads ${M_DEPS})
endfunction()

# iot_unit_test(NAME SOURCES a.cpp b.cpp LIBS iot_core ...): a GoogleTest binary,
# registered with ctest. LIBS are linked as a group, so modules may call each other.
set(IOT_TEST_INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim
  ${PROJECT_SOURCE_DIR}/vendor/include ${PROJECT_SOURCE_DIR}/tests)

# GoogleTest's headers are most of a test file's compile time: every test binary
# reuses one precompiled copy, built with the tests' own flags.
function(_iot_test_pch)
  if(TARGET iot_test_pch)
    return()
  endif()
  # An executable, so that its code model (-fPIE) is the test binaries' own.
  add_executable(iot_test_pch ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(iot_test_pch PRIVATE ${IOT_TEST_INCLUDES})
  target_link_libraries(iot_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(iot_test_pch PRIVATE IOT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    IOT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(iot_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

function(iot_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  _iot_test_pch()
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM iot_test_pch)
  target_include_directories(${name} PRIVATE ${IOT_TEST_INCLUDES})
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${T_LIBS}>"
    iot_testsupport GTest::gmock GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE IOT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    IOT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "IOT_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared" LABELS "${T_LABELS}")
  iot_watch_sanitizer_logs()
endfunction()

# iot_fuzz_target(NAME SOURCES f.cpp LIBS iot_config ...): a libFuzzer binary on
# the fuzz preset; on the other builds the same entry point linked to a plain
# driver (fuzz/replay_main.cpp) as the test replay_NAME, which runs every
# committed input of the target's folder (seeds, corpus, regressions/NAME).
function(iot_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT IOT_BUILD_FUZZ)
    # Same target name, so a folder's own settings for it apply to both builds.
    set(r ${name})
    add_executable(${r} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    # FuzzedDataProvider is a header of its own: clang's copy serves every
    # compiler, from a folder of the build that holds nothing else.
    file(GLOB fdp /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
    if(fdp AND NOT EXISTS ${PROJECT_BINARY_DIR}/fuzz-include/fuzzer/FuzzedDataProvider.h)
      list(GET fdp 0 one)
      file(COPY ${one} DESTINATION ${PROJECT_BINARY_DIR}/fuzz-include/fuzzer)
    endif()
    target_include_directories(${r} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
      ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/vendor/include ${PROJECT_SOURCE_DIR}/tests
      ${PROJECT_BINARY_DIR}/fuzz-include)
    target_link_libraries(${r} PRIVATE "$<LINK_GROUP:RESCAN,${F_LIBS}>" Threads::Threads ${CMAKE_DL_LIBS})
    set(dirs)
    foreach(d seeds corpus regressions/${name})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d})
        list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
      endif()
    endforeach()
    add_test(NAME replay_${name} COMMAND ${r} ${dirs})
    set_tests_properties(replay_${name} PROPERTIES TIMEOUT 300 LABELS unit)
    iot_watch_sanitizer_logs()
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/vendor/include
    ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${F_LIBS}>" Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# iot_benchmark(NAME SOURCES b.cpp LIBS iot_core ...): a Google Benchmark binary.
function(iot_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/vendor/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${B_LIBS}>" benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# Sanitizer builds: where every program a test starts writes its reports
# (SanitizerLogs.cmake checks the folder after the run).
set(IOT_SANITIZER_LOG_DIR ${PROJECT_BINARY_DIR}/sanitizer-logs)
function(_iot_sanitizer_env out)
  set(prefix ${IOT_SANITIZER_LOG_DIR}/${IOT_SANITIZE})
  set(supp ${PROJECT_SOURCE_DIR}/tests/sanitizer/${IOT_SANITIZE}.supp)
  if(IOT_SANITIZE STREQUAL "asan")
    set(e "ASAN_OPTIONS=log_path=${prefix}:log_exe_name=1"
          "UBSAN_OPTIONS=log_path=${prefix}-ub:log_exe_name=1:print_stacktrace=1")
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp)
      list(APPEND e "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp")
    endif()
  else()
    set(o "log_path=${prefix}:log_exe_name=1")
    if(EXISTS ${supp})
      string(APPEND o ":suppressions=${supp}")
    endif()
    set(e "TSAN_OPTIONS=${o}")
  endif()
  set(${out} ${e} PARENT_SCOPE)
endfunction()
function(_iot_sanitizer_watch_now)
  get_property(tests DIRECTORY PROPERTY TESTS)
  _iot_sanitizer_env(env)
  foreach(t ${tests})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT ${env})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED sanitizer_logs)
  endforeach()
endfunction()
# Call in a directory that adds tests; once per directory is enough.
function(iot_watch_sanitizer_logs)
  if(NOT IOT_SANITIZE)
    return()
  endif()
  get_property(done DIRECTORY PROPERTY IOT_SANITIZER_WATCHED)
  if(NOT done)
    set_property(DIRECTORY PROPERTY IOT_SANITIZER_WATCHED 1)
    cmake_language(DEFER CALL _iot_sanitizer_watch_now)
  endif()
endfunction()
