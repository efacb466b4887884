# scripts/demo beside a server the user left running: the demo's ping would
# reach that server and the demo's own server wait for ever. It says so in
# one line, with the way out, and ends; the user's server is left alone,
# even one waiting for its one client (the demo looks without connecting).
#   DTL_SOURCE_DIR, DTL_KALDTL (the kaldtl the user's server runs)
cmake_minimum_required(VERSION 3.21)

execute_process(COMMAND sh -c "\"$0\" recv --listen --size 4 </dev/null >/dev/null 2>&1 & echo $!"
    ${DTL_KALDTL}
  OUTPUT_VARIABLE server OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(look RANGE 200)
  execute_process(COMMAND ${DTL_KALDTL} probe RESULT_VARIABLE up OUTPUT_QUIET)
  if(up EQUAL 0)
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.05)
endforeach()
if(up EQUAL 0)
  execute_process(COMMAND ${DTL_SOURCE_DIR}/scripts/demo
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error TIMEOUT 600)
  execute_process(COMMAND kill -0 ${server} RESULT_VARIABLE alive)
  # Its one client comes now, and finds it waiting still.
  execute_process(COMMAND sh -c "printf abcd | \"$0\" send --size 4" ${DTL_KALDTL}
    RESULT_VARIABLE sent)
endif()
execute_process(COMMAND kill ${server})

if(NOT up EQUAL 0)
  message(FATAL_ERROR "the user's server never came up")
endif()
set(said "scripts/demo: a KalDtl pipe server is already running (kaldtl serve?); stop it, then run scripts/demo again\n")
string(FIND "${error}" "${said}" at)
if(NOT result EQUAL 1 OR at EQUAL -1)
  message(FATAL_ERROR "scripts/demo: exit ${result}, not 1 with the line\n${said}it said:\n${output}${error}")
endif()
if(NOT alive EQUAL 0 OR NOT sent EQUAL 0)
  message(FATAL_ERROR "the user's server did not outlive the demo waiting (alive ${alive}, "
    "its client's send ${sent})")
endif()
