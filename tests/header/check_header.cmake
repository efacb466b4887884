# Compiles header_host.c as C89, C99, C11, C++98 and C++17 with every warning
# an error, under each calling convention a 32-bit Windows host may default
# to, with one compiler:
#   DTL_KIND      gnu (GCC), clang, or clang-cl
#   DTL_COMPILER  the compiler's driver
#   DTL_TARGET    the clang-cl target triple (clang-cl only)
#   DTL_CONVENTIONS  other default conventions to try, comma-separated
#                    (-mrtd, or /Gz,/Gr,/Gv), beside the compiler's own
#   DTL_HEADER_DIR, DTL_VERSION_HEADER_DIR (the generated version header),
#   DTL_WORK_DIR
cmake_minimum_required(VERSION 3.21)

set(source ${CMAKE_CURRENT_LIST_DIR}/header_host.c)
set(gnu_warnings -Wall -Wextra -Wpedantic -pedantic-errors -Wconversion
  -Wsign-conversion -Wshadow -Wcast-qual -Wundef -Wredundant-decls -Werror)
set(gnu_c_warnings -Wstrict-prototypes -Wmissing-prototypes
  -Wold-style-definition -Wc++-compat)
set(gnu_cxx_warnings -Wold-style-cast -Wzero-as-null-pointer-constant -Wuseless-cast)

function(dtl_flags_for standard out)
  if(standard MATCHES "^c\\+\\+")
    set(language c++)
  else()
    set(language c)
  endif()
  if(DTL_KIND STREQUAL "gnu")
    set(flags -x ${language} -std=${standard} ${gnu_warnings})
    if(language STREQUAL "c")
      list(APPEND flags ${gnu_c_warnings})
    else()
      list(APPEND flags ${gnu_cxx_warnings})
    endif()
  elseif(DTL_KIND STREQUAL "clang")
    set(flags -x ${language} -std=${standard} -Weverything -pedantic-errors -Werror)
  else()
    # The compiler's own <stdint.h>: a host has its SDK, and this machine none.
    if(language STREQUAL "c")
      set(flags /TC)
    else()
      set(flags /TP)
    endif()
    list(APPEND flags --target=${DTL_TARGET} /X /clang:-ffreestanding
      /clang:-std=${standard} /Wall /WX)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" conventions "${DTL_CONVENTIONS}")
file(MAKE_DIRECTORY ${DTL_WORK_DIR})
set(failed "")
set(checked 0)
foreach(standard c89 c99 c11 c++98 c++17)
  dtl_flags_for(${standard} flags)
  foreach(convention IN LISTS conventions ITEMS "")
    if(DTL_KIND STREQUAL "clang-cl")
      # "--": a path that starts with / would read as an option.
      set(compile /Fo${DTL_WORK_DIR}/host.obj -- ${source})
    else()
      set(compile -o ${DTL_WORK_DIR}/host.o ${source})
    endif()
    execute_process(COMMAND ${DTL_COMPILER} ${flags} ${convention}
        -I ${DTL_HEADER_DIR} -I ${DTL_VERSION_HEADER_DIR} -c ${compile}
      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    math(EXPR checked "${checked} + 1")
    if(NOT result EQUAL 0 OR NOT out STREQUAL "")
      string(APPEND failed "\n== ${standard} ${convention}: ${result}\n${out}")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "KalDtlPipe.h with ${DTL_COMPILER}:${failed}")
endif()
message(STATUS "KalDtlPipe.h compiles cleanly with ${DTL_COMPILER}: ${checked} cases")
