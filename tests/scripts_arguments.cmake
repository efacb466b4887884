# The scripts answer --help at once and refuse what they do not take with
# their usage and exit code 2, before they install or build anything.
cmake_minimum_required(VERSION 3.21)

function(dtl_expect script expected_result expected_stream)
  execute_process(COMMAND ${DTL_SOURCE_DIR}/scripts/${script} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error TIMEOUT 30)
  set(shown "scripts/${script} ${ARGN}")
  if(NOT result STREQUAL expected_result)
    message(FATAL_ERROR "${shown}: exit ${result}, not ${expected_result}\n${output}${error}")
  endif()
  if(NOT ${expected_stream} MATCHES "^(scripts/${script}: unknown argument '[^']*'\n)?usage: scripts/${script}")
    message(FATAL_ERROR "${shown}: no usage on ${expected_stream}:\n${output}${error}")
  endif()
endfunction()

foreach(script test demo release arm64-wine)
  dtl_expect(${script} 0 output --help)
  dtl_expect(${script} 2 error --frobnicate)
endforeach()
dtl_expect(test 2 error --help extra)
dtl_expect(demo 2 error native extra)
