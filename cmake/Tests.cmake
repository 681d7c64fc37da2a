# brelmoth_add_test(program [SHARDS n] [LABELS label...])
#
# Registers the test program `program` (a target) with ctest, run in the calling folder. With
# SHARDS n it becomes n ctest entries, program/0 to program/<n-1>, each running every n-th test
# of the program (GoogleTest's sharding), so that ctest runs the parts side by side: for the
# programs that spend their time waiting on containers and child processes rather than on the
# CPU. Every test still runs exactly once. Sharded entries are given a high COST so that a fresh
# build directory, without ctest's own timings, starts them first.
function(brelmoth_add_test program)
  cmake_parse_arguments(ARG "" "SHARDS" "LABELS" ${ARGN})
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${program} COMMAND ${program} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${program} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(entry ${program}/${index})
    add_test(NAME ${entry} COMMAND ${program} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(
      ${entry} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600 COST 1000
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
