# cmake -DSOURCE=<source tree> -DWORK=<scratch dir> -DGENERATOR=<generator> -P release_trust_test.cmake
#
# A build marked as a release refuses the development trust roots and names
# each cache value still to set; with all of them set it configures.
file(REMOVE_RECURSE "${WORK}")

function(configure dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/${dir}" -G "${GENERATOR}"
    -DVELMOR_TESTS=OFF -DVELMOR_RELEASE=ON ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

set(trust_roots VELMOR_OFFICIAL_KEY_ID VELMOR_OFFICIAL_PUBLIC_KEY VELMOR_NAMESPACE_TRUST_LABEL
  VELMOR_NAMESPACE_SIGNATURE_LABEL VELMOR_OFFICIAL_SIGNATURE_LABEL VELMOR_FALLBACK_TAG_LABEL
  VELMOR_RELEASE_CATALOG_KEY)
set(release_values
  -DVELMOR_OFFICIAL_KEY_ID=release-12345
  -DVELMOR_OFFICIAL_PUBLIC_KEY=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
  "-DVELMOR_NAMESPACE_TRUST_LABEL=release namespace trust bundle 1"
  "-DVELMOR_NAMESPACE_SIGNATURE_LABEL=release namespace artifact signed v1"
  -DVELMOR_OFFICIAL_SIGNATURE_LABEL=release-official-signature-01
  -DVELMOR_RELEASE_CATALOG_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
  -DVELMOR_FALLBACK_TAG_LABEL=release.analysis.fallbacktag/1)

# Every development value is named.
configure(placeholders)
if(rc EQUAL 0)
  message(FATAL_ERROR "a release build configured with the development trust roots")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
foreach(name IN LISTS trust_roots)
  if(NOT flat MATCHES "${name}")
    message(FATAL_ERROR "the refusal does not name ${name}:\n${err}")
  endif()
endforeach()

# One value left at its development default: only that one is named.
list(FILTER release_values EXCLUDE REGEX "FALLBACK_TAG")
configure(one_left ${release_values})
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${err}")
if(rc EQUAL 0 OR NOT flat MATCHES "VELMOR_FALLBACK_TAG_LABEL" OR flat MATCHES "VELMOR_OFFICIAL_KEY_ID")
  message(FATAL_ERROR "want a refusal naming only VELMOR_FALLBACK_TAG_LABEL, have (${rc}):\n${err}")
endif()

configure(release ${release_values} -DVELMOR_FALLBACK_TAG_LABEL=release.analysis.fallbacktag/1)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a release build with its own trust roots did not configure:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
