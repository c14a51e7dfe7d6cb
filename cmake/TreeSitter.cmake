# The Bash grammar and the parser runtime it runs on, as two static C
# libraries: velmor_tree_sitter (the runtime) and velmor_tree_sitter_bash
# (the grammar). Neither is kept in this repository: the configure step
# fetches both release tarballs from the npm registry into the build tree,
# checks them against the pinned SHA-256 sums below and unpacks them there.
# Offline builds name a directory holding the two tarballs instead.
#
# Debian's own runtime (0.20) cannot load a grammar of this ABI, so the
# runtime comes with the grammar.

set(VELMOR_TREE_SITTER_VERSION "0.25.1")
set(VELMOR_TREE_SITTER_BASH_VERSION "0.25.1")
set(VELMOR_TREE_SITTER_SHA256 "07aeba8dd71630e7e72b2d4ca3bd2680c3471824100cc5ebff44e78a6ed0b6d3"
  CACHE STRING "SHA-256 of the tree-sitter runtime tarball from npm")
set(VELMOR_TREE_SITTER_BASH_SHA256 "d4b2819508ea97cb8953fff7e304a610d443007bd395c8f03a15de9a8ae4a6f9"
  CACHE STRING "SHA-256 of the tree-sitter-bash grammar tarball from npm")
set(VELMOR_TREE_SITTER_TARBALLS "" CACHE PATH
  "directory holding tree-sitter-<v>.tgz and tree-sitter-bash-<v>.tgz; empty fetches them with npm pack")

enable_language(C)

set(velmor_ts_root "${PROJECT_BINARY_DIR}/_deps/tree-sitter")
set(velmor_ts_runtime_tgz "tree-sitter-${VELMOR_TREE_SITTER_VERSION}.tgz")
set(velmor_ts_bash_tgz "tree-sitter-bash-${VELMOR_TREE_SITTER_BASH_VERSION}.tgz")
file(MAKE_DIRECTORY "${velmor_ts_root}")

# A tarball whose sum is already the pinned one is not fetched again, so a
# reconfigure costs no network.
function(velmor_ts_sum_matches file expected out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${file}")
    file(SHA256 "${file}" got)
    if(got STREQUAL expected)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

velmor_ts_sum_matches("${velmor_ts_root}/${velmor_ts_runtime_tgz}" "${VELMOR_TREE_SITTER_SHA256}" velmor_ts_runtime_ok)
velmor_ts_sum_matches("${velmor_ts_root}/${velmor_ts_bash_tgz}" "${VELMOR_TREE_SITTER_BASH_SHA256}" velmor_ts_bash_ok)
if(NOT velmor_ts_runtime_ok OR NOT velmor_ts_bash_ok)
  if(VELMOR_TREE_SITTER_TARBALLS)
    foreach(tgz ${velmor_ts_runtime_tgz} ${velmor_ts_bash_tgz})
      if(NOT EXISTS "${VELMOR_TREE_SITTER_TARBALLS}/${tgz}")
        message(FATAL_ERROR "VELMOR_TREE_SITTER_TARBALLS: ${VELMOR_TREE_SITTER_TARBALLS}/${tgz} is missing")
      endif()
      file(COPY_FILE "${VELMOR_TREE_SITTER_TARBALLS}/${tgz}" "${velmor_ts_root}/${tgz}")
    endforeach()
  else()
    find_program(VELMOR_NPM npm)
    mark_as_advanced(VELMOR_NPM)
    if(NOT VELMOR_NPM)
      message(FATAL_ERROR "npm is needed to fetch the shell parser (tree-sitter); install it "
        "(scripts/install-deps) or set VELMOR_TREE_SITTER_TARBALLS to a directory holding "
        "${velmor_ts_runtime_tgz} and ${velmor_ts_bash_tgz}")
    endif()
    message(STATUS "Fetching tree-sitter ${VELMOR_TREE_SITTER_VERSION} and tree-sitter-bash ${VELMOR_TREE_SITTER_BASH_VERSION} with npm pack")
    # --ignore-scripts: nothing from the registry runs here; only the
    # tarballs are wanted.
    execute_process(
      COMMAND "${VELMOR_NPM}" pack --ignore-scripts --silent
        "tree-sitter-bash@${VELMOR_TREE_SITTER_BASH_VERSION}" "tree-sitter@${VELMOR_TREE_SITTER_VERSION}"
      WORKING_DIRECTORY "${velmor_ts_root}"
      RESULT_VARIABLE velmor_ts_npm_result
      OUTPUT_QUIET
      ERROR_VARIABLE velmor_ts_npm_error)
    if(NOT velmor_ts_npm_result EQUAL 0)
      message(FATAL_ERROR "npm pack of the shell parser failed (${velmor_ts_npm_result}): ${velmor_ts_npm_error}\n"
        "For an offline build set VELMOR_TREE_SITTER_TARBALLS to a directory holding "
        "${velmor_ts_runtime_tgz} and ${velmor_ts_bash_tgz}")
    endif()
  endif()
  foreach(pair "${velmor_ts_runtime_tgz}|${VELMOR_TREE_SITTER_SHA256}|VELMOR_TREE_SITTER_SHA256"
               "${velmor_ts_bash_tgz}|${VELMOR_TREE_SITTER_BASH_SHA256}|VELMOR_TREE_SITTER_BASH_SHA256")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 tgz)
    list(GET pair 1 expected)
    list(GET pair 2 variable)
    file(SHA256 "${velmor_ts_root}/${tgz}" got)
    if(NOT got STREQUAL expected)
      file(REMOVE "${velmor_ts_root}/${tgz}")
      message(FATAL_ERROR "${tgz}: SHA-256 is ${got}, pinned ${expected} (${variable}); refusing to build it")
    endif()
  endforeach()
endif()

# Unpacked again whenever the pinned sums change, never otherwise.
set(velmor_ts_stamp "${VELMOR_TREE_SITTER_SHA256} ${VELMOR_TREE_SITTER_BASH_SHA256}")
set(velmor_ts_stamp_file "${velmor_ts_root}/unpacked.stamp")
set(velmor_ts_unpacked "")
if(EXISTS "${velmor_ts_stamp_file}")
  file(READ "${velmor_ts_stamp_file}" velmor_ts_unpacked)
endif()
if(NOT velmor_ts_unpacked STREQUAL velmor_ts_stamp)
  file(REMOVE_RECURSE "${velmor_ts_root}/runtime" "${velmor_ts_root}/bash")
  file(ARCHIVE_EXTRACT INPUT "${velmor_ts_root}/${velmor_ts_runtime_tgz}" DESTINATION "${velmor_ts_root}/runtime")
  file(ARCHIVE_EXTRACT INPUT "${velmor_ts_root}/${velmor_ts_bash_tgz}" DESTINATION "${velmor_ts_root}/bash")
  file(WRITE "${velmor_ts_stamp_file}" "${velmor_ts_stamp}")
endif()
set(velmor_ts_runtime_dir "${velmor_ts_root}/runtime/package/vendor/tree-sitter/lib")
set(velmor_ts_bash_dir "${velmor_ts_root}/bash/package/src")

# Their licences join the program's notices in the build tree.
set(VELMOR_NOTICES_DIR "${PROJECT_BINARY_DIR}/notices" CACHE INTERNAL "")
file(MAKE_DIRECTORY "${VELMOR_NOTICES_DIR}")
configure_file("${velmor_ts_root}/runtime/package/LICENSE" "${VELMOR_NOTICES_DIR}/tree-sitter.LICENSE" COPYONLY)
configure_file("${velmor_ts_runtime_dir}/src/unicode/LICENSE" "${VELMOR_NOTICES_DIR}/tree-sitter-unicode.LICENSE" COPYONLY)
configure_file("${velmor_ts_root}/bash/package/LICENSE" "${VELMOR_NOTICES_DIR}/tree-sitter-bash.LICENSE" COPYONLY)

# Foreign code compiled as its authors do: their C dialect, their warnings
# not ours.
add_library(velmor_tree_sitter STATIC "${velmor_ts_runtime_dir}/src/lib.c")
target_include_directories(velmor_tree_sitter SYSTEM
  PUBLIC "${velmor_ts_runtime_dir}/include"
  PRIVATE "${velmor_ts_runtime_dir}/src")
add_library(velmor_tree_sitter_bash STATIC "${velmor_ts_bash_dir}/parser.c" "${velmor_ts_bash_dir}/scanner.c")
target_include_directories(velmor_tree_sitter_bash SYSTEM PRIVATE "${velmor_ts_bash_dir}")
foreach(target velmor_tree_sitter velmor_tree_sitter_bash)
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS ON)
  target_compile_options(${target} PRIVATE -w)
  # The runtime calls the grammar's scanner hooks, declared with C's empty
  # parameter lists, through typed pointers: clang's function-type check
  # reports that on every parse, though C allows it.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND VELMOR_SANITIZE MATCHES "undefined|ON")
    target_compile_options(${target} PRIVATE -fno-sanitize=function)
  endif()
endforeach()
