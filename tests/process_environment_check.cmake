# Fails when code under src/ reads the process's environment anywhere but
# the environment layer and the entry: everything else takes the variables
# it needs from a base::Environment that the entry read once. Test code may
# set up its own process as it likes.
#
# Usage: cmake -DSOURCE_DIR=<tree> -P process_environment_check.cmake
set(allowed
  src/base/environment.cpp
  src/base/environment.h
  src/main.cpp
  src/cmd/entry.cpp
  # The PATH of a lookup whose environment has none, and the proxy
  # exclusions beside libcurl's own reading of the proxies.
  src/base/process.cpp
  src/http/transport_curl.cpp)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
set(offenders "")
foreach(source IN LISTS sources)
  if(source MATCHES "_test(_child)?\\.cpp$|_test\\.h$|fixture[^/]*\\.h$|/test_[^/]*\\.h$")
    continue()
  endif()
  list(FIND allowed ${source} index)
  if(NOT index EQUAL -1)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} hits REGEX "getenv[ \t]*\\(|(^|[^A-Za-z0-9_])environ([^A-Za-z0-9_]|$)|CurrentEnvironment[ \t]*\\(|Environment::Process[ \t]*\\(")
  if(hits)
    list(APPEND offenders "${source}: ${hits}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "the process environment is read outside the environment layer:\n  ${text}")
endif()
