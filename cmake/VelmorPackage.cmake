# Every target compiles its sources in unity batches: most of a file's
# compile time went into parsing the same heavy headers as its neighbours.
# A batch is one translation unit, so file-local names (anonymous
# namespaces, statics, using-directives) must not clash across the files of
# one target. Eight keeps a rebuild after an edit short; a cold build (CI
# sets 32, a package's files in one batch) pays about half as much, since
# every batch also compiles again each inline function and template its
# files share.
set(VELMOR_UNITY_BATCH 8 CACHE STRING "source files per unity batch (0 compiles each alone)")
function(velmor_unity target)
  if(VELMOR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMOR_UNITY_BATCH})
  endif()
endfunction()

# The libraries can share one precompiled header of the standard library,
# fmt and nlohmann-json. It pays under the sanitizers, where a library's
# batch spent about a sixth of its compile time parsing those headers; at
# -O2 a batch's optimisation dwarfs the parsing, and the test executables'
# code generation dwarfs it in either tree, so CI switches it on for the
# sanitizer tree's libraries alone. Off by default: ccache does not cache
# a compile that reads a precompiled header, and a file that forgets an
# include it needs still fails in a developer's build.
option(VELMOR_PCH "Compile the libraries with a shared precompiled header" OFF)
function(velmor_library_pch target)
  if(NOT VELMOR_PCH)
    return()
  endif()
  if(NOT TARGET velmor_pch)
    # Built with the libraries' own flags (src/CMakeLists.txt), so that
    # every library can use it; -Winvalid-pch reports a library that
    # cannot instead of compiling it slowly without a word.
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/velmor_pch.cpp CONTENT "")
    add_library(velmor_pch STATIC ${PROJECT_BINARY_DIR}/velmor_pch.cpp)
    target_link_libraries(velmor_pch PRIVATE ${ARGN})
    target_compile_options(velmor_pch PRIVATE -Winvalid-pch)
    target_precompile_headers(velmor_pch PRIVATE
      <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional>
      <string> <string_view> <utility> <vector>
      <fmt/format.h> <nlohmann/json.hpp>)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmor_pch)
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()
# Test code (the *_test.cpp files, the stand-in, tests/support) compiles at
# -Og: it took half of all compile time at -O2, and debugging it wants
# neither -O2 nor -O0's slow runs. A precompiled header (GoogleTest,
# nlohmann-json, fmt, the standard library) does not pay on top: loading its
# 150 MB costs as much as the parsing it saves in a batch, where compiling
# the test bodies dominates.
#
# Test executables link position-dependent, as the program does: one is
# started once per suite and again for every child a test runs, and under
# the sanitizers, position-independent, the loader rewrote up to a million
# pointers (their tables of globals, mostly) at each start, about half of
# what a start cost.
#
# Under the sanitizers test code drops two of the undefined-behaviour
# checks, null and alignment, which at -O0 guard every member access and
# made a fifth of its compile time: a null dereference still stops with the
# address sanitizer's report, and the code under test keeps every check.
function(velmor_test_target target)
  velmor_unity(${target})
  if(NOT VELMOR_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  elseif(velmor_sanitizers STREQUAL "address,undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
  velmor_test_link(${target})
endfunction()
function(velmor_test_link target)
  target_link_options(${target} PRIVATE -no-pie)
  if(VELMOR_USE_MOLD AND VELMOR_MOLD)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  endif()
endfunction()

# velmor_add_tests(<prefix> <executable> TIMEOUT <s> SOURCES <files...>)
#
# Registers a GoogleTest executable with CTest once per test suite
# (<prefix>.<Suite>, run with --gtest_filter), so that ctest spreads one
# package's suites over the cores and no package's whole run is one entry.
# The suites are read from the sources when CMake configures, which costs
# nothing at build time (gtest_discover_tests runs every executable after
# each link). <prefix>.others runs whatever no entry names, a suite
# declared in a way the pattern misses or added since the last configure,
# so no test is ever left out.
function(velmor_add_tests prefix exe)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES" ${ARGN})
  set(suites)
  foreach(source ${T_SOURCES})
    file(STRINGS ${source} lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*,")
    foreach(line ${lines})
      # A line with a semicolon arrives in pieces: only the piece that
      # starts the declaration names a suite.
      if(line MATCHES "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND suites ${CMAKE_MATCH_3})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(names)
  set(listed)
  foreach(suite ${suites})
    # Plain and fixture tests, value-parameterised (Prefix/Suite.Name/N)
    # and typed (Suite/N.Name) ones.
    set(filter "${suite}.*:${suite}/*:*/${suite}.*:*/${suite}/*")
    add_test(NAME ${prefix}.${suite} COMMAND ${exe} --gtest_filter=${filter})
    list(APPEND names ${prefix}.${suite})
    if(listed)
      string(APPEND listed ":")
    endif()
    string(APPEND listed "${filter}")
  endforeach()
  if(listed)
    add_test(NAME ${prefix}.others COMMAND ${exe} --gtest_filter=-${listed})
  else()
    add_test(NAME ${prefix}.others COMMAND ${exe})
  endif()
  list(APPEND names ${prefix}.others)
  if(T_TIMEOUT)
    set_tests_properties(${names} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# velmor_package(<name> [PLAIN_TESTS] DEPS <targets...> [TEST_DEPS <targets...>])
#
# Every package is one static library, velmor_<name>, built from the .cpp
# files of its folder; the *_test.cpp files beside them form one GoogleTest
# executable registered with CTest. DEPS are what the package itself uses,
# so the link graph shows how the packages stand on each other.
#
# The *_test_child.cpp files hold the bodies of the children the tests
# start (tests/support/child_body.h). They form a second, small executable,
# <name>_test_child: the package, tests/support and the bodies, without the
# tests or the test framework's main. Crash suites start a child for every
# step they stop at; under the sanitizers most of a start was the set-up of
# the executable's globals, so a test process starts this executable once
# as a server and forks each such child from it (tests/support/
# child_server.h).
#
# PLAIN_TESTS marks a package whose tests the sanitizers add nothing to:
# it reads no outside input, owns no memory tricks and starts no thread.
# With VELMOR_SPLIT_TESTS only the normal tree builds such a package's
# tests, and only the sanitizer tree builds every other package's.
function(velmor_package name)
  cmake_parse_arguments(P "PLAIN_TESTS" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test(_child)?\\.cpp$")
  if(sources)
    add_library(velmor_${name} STATIC ${sources})
    velmor_unity(velmor_${name})
    velmor_library_pch(velmor_${name} ${P_DEPS})
    target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} PUBLIC ${P_DEPS})
  else()
    # A package that is only headers so far.
    add_library(velmor_${name} INTERFACE)
    target_include_directories(velmor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} INTERFACE ${P_DEPS})
  endif()
  set(build_tests ${VELMOR_TESTS})
  if(VELMOR_SPLIT_TESTS AND ((VELMOR_SANITIZE AND P_PLAIN_TESTS) OR (NOT VELMOR_SANITIZE AND NOT P_PLAIN_TESTS)))
    set(build_tests OFF)
  endif()
  if(build_tests)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      velmor_test_target(${name}_test)
      target_link_libraries(${name}_test PRIVATE velmor_${name} ${P_TEST_DEPS} velmor_testsupport GTest::gtest_main GTest::gmock)
      file(GLOB children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test_child.cpp)
      if(children)
        add_executable(${name}_test_child ${children} ${PROJECT_SOURCE_DIR}/tests/support/child_main.cpp)
        velmor_test_target(${name}_test_child)
        target_link_libraries(${name}_test_child PRIVATE velmor_${name} ${P_TEST_DEPS} velmor_testsupport)
        set(child_path ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_child_path.cpp)
        file(GENERATE OUTPUT ${child_path} CONTENT "#include \"support/child_body.h\"\n\
namespace velmor::testing::test_child_path {\n\
const bool kChildExecutable = UseChildExecutable(\"$<TARGET_FILE:${name}_test_child>\");\n\
}\n")
        target_sources(${name}_test PRIVATE ${child_path})
        add_dependencies(${name}_test ${name}_test_child)
      endif()
      # The crash suites of the repository run for minutes under the
      # sanitizers on two cores; the limit only catches a hung test.
      velmor_add_tests(${name} ${name}_test TIMEOUT 1500 SOURCES ${tests})
    endif()
  endif()
endfunction()

# How the shipped executable is linked; a benchmark driver that times a
# command as the shipped program runs it is linked the same way.
function(velmor_link_as_shipped target)
  # Linked position-dependent: as a position-independent executable the loader
  # rewrote every pointer in the tables of the libraries linked in (about a
  # hundred pages, mostly libcrypto) at each start, which cost more than the
  # whole of a short command. Only the executable loses its random base; the C
  # library, heap, stack and mappings stay randomised, and with -z now every
  # GOT entry is resolved at start and then read-only like the rest of RELRO.
  target_link_options(${target} PRIVATE -no-pie -Wl,-z,relro,-z,now)
  if(VELMOR_STATIC_LIBS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,pack-relative-relocs)
    # The static C++ runtime's two calls into the maths library are answered
    # by the program itself, and the library is then left out (as needed):
    # one load less at every start.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/rounding_mode.cpp)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()
