# Build helpers shared by every component.
include(GoogleTest)

set(DIVI_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs under ctest")

set(DIVI_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(DIVI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Coverage for the fuzz targets, which link the fuzzer's own main.
    add_compile_options(-fsanitize=fuzzer-no-link)
    # clang 14 fails on coroutines ("Cannot represent a difference across
    # sections") when the function sanitizer meets fuzzer coverage.
    add_compile_options(-fno-sanitize=function)
    set(DIVI_FUZZ ON)
  endif()
endif()

# divi_library(NAME name [SOURCES ...] [LIBS ...] [INTERFACE])
# Every library's public headers are included from the source root
# ("libp2p/crypto/keys.h", "core/mlog/logger.h").
function(divi_library)
  cmake_parse_arguments(A "INTERFACE" "NAME" "SOURCES;LIBS" ${ARGN})
  if(A_INTERFACE)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
  else()
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_compile_options(${A_NAME} PRIVATE ${DIVI_WARNINGS})
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  endif()
endfunction()

# divi_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK lock])
# A GoogleTest program; every case becomes a ctest test. Label "unit" (the
# default) runs in the sanitizer leg too; "interop" and "e2e" need Node or
# network namespaces and run only in the main build.
function(divi_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${DIVI_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # Cases sharing a lock never run at the same time (e.g. a program that
  # refuses a second instance of itself).
  set(_lock)
  if(A_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY DIVI_UNIT_TARGETS ${A_NAME})
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${_lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# divi_bench(NAME name SOURCES ... [LIBS ...]): a Google Benchmark program,
# run by scripts/bench, never by ctest.
function(divi_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT DIVI_BENCHMARKS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark_main)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# divi_fuzz(NAME name SOURCES ... [LIBS ...]): a libFuzzer target, built only
# in the clang sanitizer build. A ctest case (label "fuzz") runs it briefly
# over its seed corpus (a folder "<name>_corpus" beside the source, if any).
function(divi_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT DIVI_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY DIVI_UNIT_TARGETS ${A_NAME})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_NAME}_corpus)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_work)
  file(MAKE_DIRECTORY ${work})
  set(dirs ${work})
  if(EXISTS ${corpus})
    list(APPEND dirs ${corpus})
  endif()
  add_test(NAME fuzz.${A_NAME}
    COMMAND ${A_NAME} -max_total_time=${DIVI_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${dirs})
  set_tests_properties(fuzz.${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
