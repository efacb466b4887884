# The tests run by hand beside a server the user left running: each test
# executable enters a world of its own, so it passes, never hangs, and the
# user's server still answers afterwards.
#   DTL_KALDTL (the command of the user's kaldtl, emulator first), DTL_TESTS
#   (test executables to run, each with its emulator in front if it needs one)
cmake_minimum_required(VERSION 3.21)

string(REPLACE "|" ";" kaldtl "${DTL_KALDTL}")
execute_process(COMMAND sh -c "\"$@\" serve --echo </dev/null >/dev/null 2>&1 & echo $!"
    sh ${kaldtl}
  OUTPUT_VARIABLE server OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${kaldtl} ping --count 1 --wait 20 RESULT_VARIABLE up OUTPUT_QUIET)
set(failures "")
if(up EQUAL 0)
  foreach(test IN LISTS DTL_TESTS)
    string(REPLACE "|" ";" command "${test}")
    # As a user runs it: not inside this test's own world.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DTL_TEST_TMP ${command}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
    if(NOT result EQUAL 0)
      string(APPEND failures "${test}: ${result}\n${output}\n")
    endif()
  endforeach()
  execute_process(COMMAND ${kaldtl} ping --count 1 RESULT_VARIABLE still OUTPUT_QUIET
    ERROR_VARIABLE still_said)
endif()
execute_process(COMMAND kill ${server})

if(NOT up EQUAL 0)
  message(FATAL_ERROR "the user's server never came up")
endif()
if(failures)
  message(FATAL_ERROR "beside the user's server:\n${failures}")
endif()
if(NOT still EQUAL 0)
  message(FATAL_ERROR "the user's server no longer answers: ${still_said}")
endif()
