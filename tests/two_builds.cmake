# This build's dtl_peer against another build's, each one the server once
# and the client once: with a build for the other byte order, every block
# crosses between a big-endian and a little-endian process; with the other
# Windows bitness, between a 32-bit and a 64-bit process.
#   DTL_OURS, DTL_OTHERS: the two peers' commands, each after its emulator
#   where it needs one.
cmake_minimum_required(VERSION 3.21)

list(GET DTL_OTHERS -1 dtl_other_peer)
if(NOT EXISTS ${dtl_other_peer})
  message(FATAL_ERROR "${dtl_other_peer} not found: "
    "build it first (scripts/test builds native and win32 before the builds that meet them)")
endif()

# One pipeline runs both at once; the client waits for the server's instance.
function(dtl_blocks server client)
  message(STATUS "blocks-server: ${${server}}\n   blocks-client: ${${client}}")
  execute_process(COMMAND ${${server}} blocks-server COMMAND ${${client}} blocks-client
    RESULTS_VARIABLE results ERROR_VARIABLE error TIMEOUT 300)
  if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "exit codes (server;client): ${results}\n${error}")
  endif()
endfunction()

dtl_blocks(DTL_OURS DTL_OTHERS)
dtl_blocks(DTL_OTHERS DTL_OURS)
