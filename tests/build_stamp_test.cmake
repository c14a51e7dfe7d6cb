# cmake -DSCRIPT=<BuildStamp.cmake> -DGIT=<git> -DWORK=<scratch dir> -P build_stamp_test.cmake
#
# The stamp script's cases: a checkout's HEAD, forty zeros outside Git and
# for a tree inside someone else's checkout, and rewriting only when HEAD
# moved unless asked to refresh.
set(zeros "0000000000000000000000000000000000000000")
foreach(v GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_CEILING_DIRECTORIES)
  unset(ENV{${v}})
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/plain" "${WORK}/repo/inner")

function(git)
  execute_process(COMMAND "${GIT}" -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ${ARGN}
    WORKING_DIRECTORY "${WORK}/repo" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

function(stamp dir out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -DOUTPUT=${out} -DGIT=${GIT} ${ARGN} -P "${SCRIPT}"
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(expect_commit file want)
  file(READ "${file}" text)
  if(NOT text MATCHES "kCommit = \"${want}\";")
    message(FATAL_ERROR "${file}: want commit ${want}, have:\n${text}")
  endif()
  if(NOT text MATCHES "kBuildTime = \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z\";")
    message(FATAL_ERROR "${file}: no build time in:\n${text}")
  endif()
endfunction()

stamp("${WORK}/plain" "${WORK}/plain.cpp" -DREFRESH=ON)
expect_commit("${WORK}/plain.cpp" "${zeros}")

git(init -q .)
git(commit -q --allow-empty -m one)
git(rev-parse HEAD)
set(first "${git_out}")
stamp("${WORK}/repo" "${WORK}/repo.cpp" -DREFRESH=ON)
expect_commit("${WORK}/repo.cpp" "${first}")
stamp("${WORK}/repo/inner" "${WORK}/inner.cpp" -DREFRESH=ON)
expect_commit("${WORK}/inner.cpp" "${zeros}")

# HEAD unchanged: a build leaves the file alone.
file(WRITE "${WORK}/repo.cpp" "kCommit = \"${first}\"; marker")
stamp("${WORK}/repo" "${WORK}/repo.cpp")
file(READ "${WORK}/repo.cpp" text)
if(NOT text MATCHES "marker")
  message(FATAL_ERROR "rewritten although HEAD did not move")
endif()
# Configuring refreshes it regardless.
stamp("${WORK}/repo" "${WORK}/repo.cpp" -DREFRESH=ON)
expect_commit("${WORK}/repo.cpp" "${first}")

# HEAD moved: the next build stamps the new commit.
git(commit -q --allow-empty -m two)
git(rev-parse HEAD)
stamp("${WORK}/repo" "${WORK}/repo.cpp")
expect_commit("${WORK}/repo.cpp" "${git_out}")
file(REMOVE_RECURSE "${WORK}")
