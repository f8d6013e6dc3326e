# iot_module(NAME [DEPS lib...]): one static library per subsystem folder, built
# from every .cpp/.c in it (recursively). The product links them all whole.
function(iot_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(iot_${name} STATIC ${srcs})
  target_include_directories(iot_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/vendor/include)
  target_compile_definitions(iot_${name} PUBLIC IOT_BUILDING_LIB=1)
  target_link_libraries(iot_${name} PUBLIC Threads::Threads ${M_DEPS})
endfunction()

# iot_unit_test(NAME SOURCES a.cpp b.cpp LIBS iot_core ...): a GoogleTest binary,
# registered with ctest. LIBS are linked as a group, so modules may call each other.
function(iot_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/vendor/include ${PROJECT_SOURCE_DIR}/tests)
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
endfunction()

# iot_fuzz_target(NAME SOURCES f.cpp LIBS iot_config ...): a libFuzzer binary (fuzz preset).
function(iot_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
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
