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
      target_link_libraries(${name}_test PRIVATE velmor_${name} ${P_TEST_DEPS} velmor_testsupport GTest::gtest_main GTest::gmock)
      add_test(NAME ${name} COMMAND ${name}_test)
      set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
