# Helpers that every component's CMakeLists.txt uses.
#
# Platform rule: sources named *_win.cc are the Windows forms, *_linux.cc the Linux ones.
# The Linux build leaves out *_win.cc and the Windows tests *_win_test.cc
# (scripts/check-windows-build.sh compiles the *_win.cc with
# mingw-w64); the Windows build (cmake/mingw-w64-toolchain.cmake, build/windows) leaves
# out *_linux.cc and the tests that need Linux by design: *_linux_test.cc, the network
# namespace tests *_netns_test.cc and the end-to-end tests *_e2e_test.cc. A library left
# without sources becomes an interface library that only passes its dependencies on; a
# program or test left without sources is not made. Libraries that are Linux-only as a
# whole (test rigs built on network namespaces and TUN devices) are named in
# VELORA_LINUX_ONLY below; whatever links one of them is not made on Windows either.
include(GoogleTest)

add_custom_target(fuzzers)

if(WIN32)
  set(_velora_foreign_sources "(_linux|_linux_test|_netns_test|_e2e_test)\\.cc$")
else()
  set(_velora_foreign_sources "(_win|_win_test)\\.cc$")
endif()

# Linux-only libraries (see above), with what ties them to Linux.
set(VELORA_LINUX_ONLY
  velora_netstack_testing       # TUN device in a namespace
  velora_packetgateway_testing  # native sockets in a namespace
  velora_testpeer               # the exit's TUN forwarding
  )
set_property(GLOBAL PROPERTY VELORA_SKIPPED_TARGETS ${VELORA_LINUX_ONLY})

function(_velora_platform_sources out)
  set(result)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "${_velora_foreign_sources}")
      list(APPEND result ${src})
    endif()
  endforeach()
  _velora_windows_coverage(${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# With VELORA_WINDOWS_COVERAGE the Windows forms (*_win.cc) alone carry gcov counters:
# each is compiled on its own, outside the unity sources, so that the rest of the tree
# keeps its cached objects and its speed (scripts/windows-coverage.py reads the counts).
if(WIN32 AND VELORA_WINDOWS_COVERAGE)
  add_link_options(--coverage)
endif()
function(_velora_windows_coverage)
  if(NOT WIN32 OR NOT VELORA_WINDOWS_COVERAGE)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_win\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS --coverage
                                                    SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# True in out when the Windows build cannot make a target named name with these
# dependencies; the target is then recorded as skipped so that its users skip too.
function(_velora_skipped out name)
  set(skip FALSE)
  if(WIN32)
    get_property(skipped GLOBAL PROPERTY VELORA_SKIPPED_TARGETS)
    if(name IN_LIST skipped)
      set(skip TRUE)
    endif()
    foreach(dep IN LISTS ARGN)
      if(dep IN_LIST skipped)
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      set_property(GLOBAL APPEND PROPERTY VELORA_SKIPPED_TARGETS ${name})
    endif()
  endif()
  set(${out} ${skip} PARENT_SCOPE)
endfunction()

# velora_library(name SOURCES ... [DEPS ...])
function(velora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _velora_skipped(skip ${name} ${ARG_DEPS})
  if(skip)
    return()
  endif()
  _velora_platform_sources(srcs ${ARG_SOURCES})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# velora_executable(name SOURCES ... [DEPS ...])
function(velora_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _velora_skipped(skip ${name} ${ARG_DEPS})
  _velora_platform_sources(srcs ${ARG_SOURCES})
  if(skip OR NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# velora_test(name SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest binary; every test case becomes one ctest test. Tests find their
# fixtures through VELORA_SOURCE_DIR.
function(velora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(VELORA_FUZZ AND NOT VELORA_SANITIZE)
    return()
  endif()
  _velora_skipped(skip ${name} ${ARG_DEPS})
  _velora_platform_sources(srcs ${ARG_SOURCES})
  if(skip OR NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # The test code itself compiles without optimisation: optimising it took about 40 %
  # of each test program's compile time and bought nothing, as it runs for moments. The
  # code under test is in the libraries, at the tree's own level.
  target_compile_options(${name} PRIVATE -O0)
  # Nor does it need the fuzzers' coverage counters (a quarter of its sanitized compile).
  if(VELORA_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_compile_definitions(${name} PRIVATE VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VELORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(WIN32)
    # Under Wine each program starts slowly, so a Windows test program is one ctest
    # test; scripts/windows-test.sh runs them with the Wine skip list.
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# velora_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark program, built but
# not run by ctest (scripts/bench.sh runs them).
function(velora_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VELORA_FUZZ OR VELORA_SANITIZE OR WIN32)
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
  if(NOT VELORA_FUZZ OR WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()

# velora_windows_resources(target RC_FILE level)
# A Windows program's resources: its .rc file (icons) and a manifest asking for the
# execution level `level` (asInvoker, requireAdministrator), built as <target>.manifest in
# the binary folder for the .rc file to name. Nothing elsewhere.
function(velora_windows_resources target rc_file level)
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  set(VELORA_MANIFEST_PROGRAM ${target})
  set(VELORA_MANIFEST_LEVEL ${level})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.manifest.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
endfunction()
