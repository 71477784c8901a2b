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

# vorlisk_program_module(<target> OUTPUT <file name without .so> MAP <version script>
#                        SOURCES ... LIBRARIES ... [INCLUDES ...] [OPTIONS ...])
# A shared module of the program (platform/module_loader.h): built from its
# sources and the system's libraries only, exporting what its version script
# names, placed next to the executable and installed beside the installed one.
function(vorlisk_program_module target)
  cmake_parse_arguments(ARG "" "OUTPUT;MAP" "SOURCES;LIBRARIES;INCLUDES;OPTIONS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${target} PRIVATE ${VORLISK_WARNINGS} ${ARG_OPTIONS} -fvisibility=hidden
                         -fvisibility-inlines-hidden)
  target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_MAP})
  # A sanitizer's runtime comes with the executable, so only a plain module can
  # prove that it needs nothing of the program.
  if(VORLISK_SANITIZER STREQUAL "" AND NOT VORLISK_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES
                        PREFIX "" OUTPUT_NAME ${ARG_OUTPUT} SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/main
                        LINK_DEPENDS ${ARG_MAP})
  # `cmake --install`: beside the installed program (src/main/CMakeLists.txt).
  include(GNUInstallDirs)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorlisk)
endfunction()

# vorlisk_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable (run with a private /etc when the caller lists it in
# VORLISK_PRIVATE_ETC_TESTS). Tests labelled "concurrency" also join the
# ThreadSanitizer run; in a thread-sanitizer build only those are built.
function(vorlisk_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  list(FIND ARG_LABELS concurrency is_concurrency)
  if(VORLISK_SANITIZER STREQUAL "thread" AND is_concurrency EQUAL -1)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VORLISK_WARNINGS})
  target_compile_definitions(${name} PRIVATE VORLISK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Named in VORLISK_PRIVATE_ETC_TESTS by the caller: the program (its listing
  # too) runs through tests/support/private_etc.sh. Set before the discovery,
  # which takes the runner from here.
  if(name IN_LIST VORLISK_PRIVATE_ETC_TESTS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/private_etc.sh)
  endif()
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

# vorlisk_area(<area> [PUBLIC_DEPS ...] [DEPS ...] [COMMAND_DEPS ...] [EXCLUDE regex]):
# the library vorlisk_<area> made of every .cpp of the folder (sub-folders
# included) except those of commands/. PUBLIC_DEPS are what the area's headers
# include, and pass on to whoever links the area; DEPS are what only its sources
# use. When src/<area>/commands/ holds sources, they become the separate library
# vorlisk_<area>_commands, which links the area and vorlisk_app (both passed on)
# and COMMAND_DEPS (its sources' own): an area's logic never sees the
# application, its commands do. Dependencies are plain target names, so a
# missing one fails the build.
function(vorlisk_area area)
  cmake_parse_arguments(ARG "" "EXCLUDE" "PUBLIC_DEPS;DEPS;COMMAND_DEPS" ${ARGN})
  # The exclusion sees paths from the area folder down ("/linux/x.cpp"), so a
  # checkout whose own path matches it keeps its sources.
  file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  foreach(f IN LISTS found)
    if(f MATCHES "^commands/")
      continue()
    endif()
    if(ARG_EXCLUDE AND "/${f}" MATCHES "${ARG_EXCLUDE}")
      continue()
    endif()
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(target vorlisk_${area})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${VORLISK_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  endif()

  file(GLOB command_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/commands/*.cpp)
  if(command_sources)
    add_library(${target}_commands STATIC ${command_sources})
    target_link_libraries(${target}_commands PUBLIC ${target} vorlisk_app PRIVATE ${ARG_COMMAND_DEPS})
    target_compile_options(${target}_commands PRIVATE ${VORLISK_WARNINGS})
  endif()
endfunction()

# vorlisk_area_tests(<area> [DEPS ...]): one GoogleTest executable per *_test.cpp of
# the folder, named test_<area>_<file>, linked with the area, its commands library
# when it has one, the shared test support (tests/support: temporary folders, the
# index builder, the fakes) and DEPS. Files named *_concurrency_test.cpp carry the
# label "concurrency" (they also run under ThreadSanitizer).
function(vorlisk_area_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # Every src area is configured before the tests, so this test is exact.
  set(deps vorlisk_${area})
  if(TARGET vorlisk_${area}_commands)
    list(APPEND deps vorlisk_${area}_commands)
  endif()
  list(APPEND deps ${ARG_DEPS} vorlisk_test_support)
  foreach(test_file ${tests})
    get_filename_component(stem ${test_file} NAME_WE)
    # One label each: a list would not survive the test discovery's properties.
    set(labels ${area})
    if(stem MATCHES "_concurrency_test$")
      set(labels concurrency)
    endif()
    vorlisk_test(test_${area}_${stem} SOURCES ${test_file} DEPS ${deps} LABELS ${labels})
  endforeach()
endfunction()

# vorlisk_area_benches(<area> [DEPS ...]): one program per bench_*.cpp of the folder.
function(vorlisk_area_benches area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/support/*.cpp)
  set(deps vorlisk_${area} ${ARG_DEPS})
  foreach(bench_file ${benches})
    get_filename_component(stem ${bench_file} NAME_WE)
    vorlisk_bench(${stem} SOURCES ${bench_file} ${support} DEPS ${deps})
  endforeach()
endfunction()

# vorlisk_area_fuzzers(<area> [DEPS ...]): one libFuzzer target per fuzz_*.cpp.
function(vorlisk_area_fuzzers area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_*.cpp)
  set(deps vorlisk_${area} ${ARG_DEPS})
  foreach(fuzz_file ${fuzzers})
    get_filename_component(stem ${fuzz_file} NAME_WE)
    vorlisk_fuzzer(${stem} SOURCES ${fuzz_file} DEPS ${deps})
  endforeach()
endfunction()
