# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<dir> -DGENERATOR=<generator>
#       -DTARGETS=<name,name...> [-DLAUNCHER=<compiler launcher>] [-DJOBS=<n>]
#       -P check_build.cmake
# Builds the named fuzz targets as `make fuzz` does (clang 14, VELMORA_FUZZ,
# libFuzzer) in a build tree of its own, WORK_DIR/fuzz-check, made afresh and
# removed afterwards (a run waits for another run's check of the same
# WORK_DIR to end: WORK_DIR/fuzz-check.lock), with JOBS compiles at a time (default: one per
# processor), then runs each once over its seed corpus. `make test` runs it
# after the build. The test build itself is GCC's and builds the targets only
# with the replay driver: without this, a file clang does not compile, or a
# fuzz build that no longer configures or links, is found only by the next
# `make fuzz`.
foreach(v SOURCE_DIR WORK_DIR GENERATOR TARGETS)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
string(REPLACE "," ";" TARGETS "${TARGETS}")

find_program(CLANG_CC clang-14)
find_program(CLANG_CXX clang++-14)
if(NOT CLANG_CC OR NOT CLANG_CXX)
  message(FATAL_ERROR "clang-14 and clang++-14 are needed for make fuzz (tools/packages.txt)")
endif()

# A tree of its own: nothing is shared with the build that runs the suite.
# At the same place every time, so that ccache (which hashes the folder a
# compile runs in) finds the compiles of the run before. Two `make test` in
# one tree would remove each other's tree: the second waits for the first,
# on a lock the system lets go of when this process ends, however it ends.
set(dir ${WORK_DIR}/fuzz-check)
file(MAKE_DIRECTORY ${WORK_DIR})
file(LOCK ${WORK_DIR}/fuzz-check.lock GUARD PROCESS RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "${WORK_DIR}/fuzz-check.lock cannot be taken: ${locked}")
endif()
file(REMOVE_RECURSE ${dir})
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()

set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
# CC and CXX as the Makefile sets them for build/fuzz; the suite's own
# compiler must not leak in from the environment.
set(ENV{CC} ${CLANG_CC})
set(ENV{CXX} ${CLANG_CXX})
unset(ENV{CFLAGS})
unset(ENV{CXXFLAGS})
unset(ENV{LDFLAGS})

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${dir})
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

step("configuring the fuzz build"
     ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR} ${launcher}
     -DCMAKE_BUILD_TYPE=Debug -DVELMORA_FUZZ=ON)
# `make fuzz` builds fuzz_all: every target and what it links, never a test
# program or a benchmark (the commands Ninja would run for it, whether or
# not they are due).
find_program(NINJA ninja)
if(GENERATOR STREQUAL "Ninja" AND NINJA)
  execute_process(COMMAND ${NINJA} -C ${dir} -t commands fuzz_all
                  RESULT_VARIABLE rc OUTPUT_VARIABLE planned ERROR_VARIABLE planned)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${dir})
    message(FATAL_ERROR "fuzz_all cannot be built (${rc}):\n${planned}")
  endif()
  string(REGEX MATCHALL "-o [^ \n]*(tests_|bench_)[^ \n]*" extra "${planned}")
  if(extra)
    file(REMOVE_RECURSE ${dir})
    string(REPLACE ";" "\n" extra "${extra}")
    message(FATAL_ERROR "fuzz_all builds more than the fuzz targets:\n${extra}")
  endif()
  string(REGEX MATCHALL "-o fuzz/fuzz_[a-z0-9_]+ " linked "${planned}")
  file(GLOB sources ${SOURCE_DIR}/fuzz/fuzz_*.cpp)
  list(LENGTH linked n_linked)
  list(LENGTH sources n_sources)
  if(NOT n_linked EQUAL n_sources)
    file(REMOVE_RECURSE ${dir})
    message(FATAL_ERROR "fuzz_all links ${n_linked} targets, fuzz/ has ${n_sources}")
  endif()
endif()
step("building ${TARGETS}" ${CMAKE_COMMAND} --build ${dir} -j ${JOBS} --target ${TARGETS})
foreach(t ${TARGETS})
  # -runs=0: each input of the seed corpus once, no fuzzing.
  step("running ${t} over its corpus" ${dir}/fuzz/${t} -runs=0 ${SOURCE_DIR}/fuzz/corpus/${t})
endforeach()
file(REMOVE_RECURSE ${dir})
