# Helpers that every component's CMakeLists.txt uses. Sources named *_win.cc are the
# Windows forms: they are left out of this (Linux) build and compiled by
# scripts/check-windows-build.sh with mingw-w64 instead.
include(GoogleTest)

add_custom_target(fuzzers)

function(_velora_platform_sources out)
  set(result)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "_win\\.cc$")
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# velora_library(name SOURCES ... [DEPS ...])
function(velora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _velora_platform_sources(srcs ${ARG_SOURCES})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# velora_executable(name SOURCES ... [DEPS ...])
function(velora_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _velora_platform_sources(srcs ${ARG_SOURCES})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# velora_test(name SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest binary; every test case becomes one ctest test. Tests find their
# fixtures through VELORA_SOURCE_DIR.
function(velora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(VELORA_FUZZ)
    return()
  endif()
  _velora_platform_sources(srcs ${ARG_SOURCES})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VELORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ARG_PROPERTIES})
endfunction()

# velora_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark program, built but
# not run by ctest (scripts/bench.sh runs them).
function(velora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VELORA_FUZZ OR VELORA_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# velora_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target, built only in the
# clang fuzz build (VELORA_FUZZ). scripts/fuzz.sh runs each one briefly; seeds go in
# fuzz/corpus/<name>/ beside nothing else.
function(velora_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()
