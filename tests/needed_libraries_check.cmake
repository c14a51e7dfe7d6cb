# The shared libraries a program names in its dynamic section (NEEDED)
# must all be on a short list: every one is loaded and relocated at the
# start of every command, hooks run a command per tool call, and one
# library can bring a dozen more (the loader then resolves thousands of
# symbols). The C library and its loader are allowed (not even the maths
# library: the program answers the C++ runtime's two calls into it, see
# src/rounding_mode.cpp); anything else must be linked
# statically or opened at run time when it is first needed (as the libcurl
# transport is).
# Usage: cmake -DREADELF=<readelf> -DPROGRAM=<executable> -P needed_libraries_check.cmake
if(NOT READELF OR NOT PROGRAM)
  message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DPROGRAM=<executable> -P needed_libraries_check.cmake")
endif()
set(allowed
  "^libc\\.so\\.[0-9]+$"
  "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")

execute_process(COMMAND ${READELF} --dynamic --wide ${PROGRAM}
  OUTPUT_VARIABLE dynamic ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic ${PROGRAM} failed: ${error}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
set(needed)
set(outside)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${entry}")
  list(APPEND needed "${library}")
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(library MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND outside "${library}")
  endif()
endforeach()
# A program without the C library among its entries was not read right.
if(NOT needed MATCHES "libc\\.so")
  message(FATAL_ERROR "no NEEDED entry for the C library in ${PROGRAM}:\n${dynamic}")
endif()
if(outside)
  list(JOIN outside ", " outside)
  message(FATAL_ERROR "${PROGRAM} needs shared libraries outside the allowed list: ${outside}\n"
    "Link them statically or open them when first used; see tests/needed_libraries_check.cmake.")
endif()
list(JOIN needed ", " needed)
message(STATUS "${PROGRAM} needs only ${needed}")
