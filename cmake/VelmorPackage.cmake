# Every target compiles its sources in unity batches: most of a file's
# compile time went into parsing the same heavy headers as its neighbours.
# A batch is one translation unit, so file-local names (anonymous
# namespaces, statics, using-directives) must not clash across the files of
# one target.
set(VELMOR_UNITY_BATCH 8 CACHE STRING "source files per unity batch (0 compiles each alone)")
function(velmor_unity target)
  if(VELMOR_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMOR_UNITY_BATCH})
  endif()
endfunction()
# Test code (the *_test.cpp files, the stand-in, tests/support) compiles at
# -Og: it took half of all compile time at -O2, and debugging it wants
# neither -O2 nor -O0's slow runs. A precompiled header (GoogleTest,
# nlohmann-json, fmt, the standard library) does not pay on top: loading its
# 150 MB costs as much as the parsing it saves in a batch, where compiling
# the test bodies dominates.
function(velmor_test_target target)
  velmor_unity(${target})
  if(NOT VELMOR_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(VELMOR_USE_MOLD AND VELMOR_MOLD)
    target_link_options(${target} PRIVATE -fuse-ld=mold)
  endif()
endfunction()

# velmor_package(<name> DEPS <targets...> [TEST_DEPS <targets...>])
#
# Every package is one static library, velmor_<name>, built from the .cpp
# files of its folder; the *_test.cpp files beside them form one GoogleTest
# executable registered with CTest. DEPS are what the package itself uses,
# so the link graph shows how the packages stand on each other.
function(velmor_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(velmor_${name} STATIC ${sources})
    velmor_unity(velmor_${name})
    target_include_directories(velmor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} PUBLIC ${P_DEPS})
  else()
    # A package that is only headers so far.
    add_library(velmor_${name} INTERFACE)
    target_include_directories(velmor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velmor_${name} INTERFACE ${P_DEPS})
  endif()
  if(VELMOR_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      velmor_test_target(${name}_test)
      target_link_libraries(${name}_test PRIVATE velmor_${name} ${P_TEST_DEPS} velmor_testsupport GTest::gtest_main GTest::gmock)
      add_test(NAME ${name} COMMAND ${name}_test)
      # The crash suites of the repository run for minutes under the
      # sanitizers on two cores; the limit only catches a hung test.
      set_tests_properties(${name} PROPERTIES TIMEOUT 1500)
    endif()
  endif()
endfunction()
