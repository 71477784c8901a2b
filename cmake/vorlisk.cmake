# Helpers that every area's CMakeLists.txt uses.

set(VORLISK_WARNINGS -Wall -Wextra)

add_custom_target(concurrency_tests)
add_custom_target(fuzzers)

# vorlisk_library(<area> SOURCES ... [DEPS ...] [INTERFACE])
# Defines the library target vorlisk_<area>; headers sit next to the sources and
# are included as "<area>/<file>.h".
function(vorlisk_library area)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  set(target vorlisk_${area})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${VORLISK_WARNINGS})
  endif()
endfunction()

# vorlisk_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable. Tests labelled "concurrency" also join the
# ThreadSanitizer run; in a thread-sanitizer build only those are built.
function(vorlisk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  list(FIND ARG_LABELS concurrency is_concurrency)
  if(VORLISK_SANITIZER STREQUAL "thread" AND is_concurrency EQUAL -1)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VORLISK_WARNINGS})
  target_compile_definitions(${name} PRIVATE VORLISK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
  if(NOT is_concurrency EQUAL -1)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# vorlisk_bench(<name> SOURCES ... [DEPS ...]): a benchmark program that prints its figures.
function(vorlisk_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${VORLISK_WARNINGS})
endfunction()

# vorlisk_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with VORLISK_FUZZ.
function(vorlisk_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_compile_options(${name} PRIVATE ${VORLISK_WARNINGS})
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY VORLISK_FUZZERS ${name})
endfunction()
