# Checks the rendezvous model with SPIN in one configuration: generates the
# verifier, compiles it, searches every state, and prints the states and the
# time. A configuration expected to hold must finish with no error; a broken
# one must fail with the property named.
#   DTL_SPIN, DTL_CC: spin and a C compiler
#   DTL_MODEL: rendezvous.pml; DTL_WORK_DIR: where the verifier is built
#   DTL_DEFINES: the configuration, as -D options (a list)
#   DTL_CLAIM: an LTL property to check under weak fairness (else the safety
#     properties, the assertions)
#   DTL_EXPECT: empty for "holds", else text the verifier's report of the
#     failure must contain
cmake_minimum_required(VERSION 3.21)

file(REMOVE_RECURSE ${DTL_WORK_DIR})
file(MAKE_DIRECTORY ${DTL_WORK_DIR})

function(dtl_run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${DTL_WORK_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0 AND NOT what STREQUAL "search")
    message(FATAL_ERROR "${what} failed (${result}):\n${output}${error}")
  endif()
  set(dtl_output "${output}${error}" PARENT_SCOPE)
endfunction()

dtl_run(spin ${DTL_SPIN} -a ${DTL_DEFINES} ${DTL_MODEL})
# Each state stored compressed: the larger configurations need a few GB
# otherwise.
if(DTL_CLAIM)
  set(dtl_mode -DNFAIR=3)
  set(dtl_search -a -f -N ${DTL_CLAIM})
else()
  set(dtl_mode -DNOCLAIM -DSAFETY)
  set(dtl_search)
endif()
dtl_run(compile ${DTL_CC} -O2 -DCOLLAPSE ${dtl_mode} -o pan pan.c)
dtl_run(search ./pan -m400000 -w26 ${dtl_search})

string(REGEX MATCH "errors: ([0-9]+)" found "${dtl_output}")
set(errors ${CMAKE_MATCH_1})
string(REGEX MATCH "([0-9.e+]+) states, stored" found "${dtl_output}")
set(states ${CMAKE_MATCH_1})
string(REGEX MATCH "elapsed time ([0-9.e+]+)" found "${dtl_output}")
set(seconds ${CMAKE_MATCH_1})
if(errors STREQUAL "" OR states STREQUAL "")
  message(FATAL_ERROR "no verdict from the verifier:\n${dtl_output}")
endif()
message(STATUS "${DTL_DEFINES} ${DTL_CLAIM}: ${states} states, ${seconds} s, ${errors} errors")

if(DTL_EXPECT STREQUAL "")
  # A search cut short by its depth bound has not seen every state.
  if(NOT errors EQUAL 0 OR dtl_output MATCHES "max search depth too small")
    message(FATAL_ERROR "the model fails:\n${dtl_output}")
  endif()
else()
  string(FIND "${dtl_output}" "${DTL_EXPECT}" at)
  if(errors EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "expected to fail with '${DTL_EXPECT}':\n${dtl_output}")
  endif()
endif()
