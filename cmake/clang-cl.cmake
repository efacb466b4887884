# What both clang-cl toolchain files share; each sets KALDTL_CLANG_CL_TARGET
# (the clang triple) and KALDTL_MINGW_TARGET (whose headers it compiles with).
#
# The Windows headers and import libraries are MinGW-w64's: they are already
# here for the MinGW builds, so both DLLs are built from the same declarations,
# and lld-link reads their import libraries as they are. Wine's MSVC-style
# headers would need Wine's development package for each architecture.
# MinGW-w64's headers expect the macros their own compiler predefines: _X86_
# on 32-bit, and __GNUC__ for their attribute spellings.
#
# This builds the library only: the tests and kaldtl need a C runtime and a C++
# library, which clang-cl has not got here.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${KALDTL_CLANG_CL_TARGET})

# Debian names its clang-cl with the version. lld-link and llvm-rc are LLVM
# 19's, the newest in Debian's main: its export table starts at ordinal 1, as
# link.exe's does (lld 14's starts at 0), and its llvm-lib reads a .def.
find_program(KALDTL_CLANG_CL NAMES clang-cl-14 clang-cl)
find_program(KALDTL_LLD_LINK NAMES lld-link HINTS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)
find_program(KALDTL_LLVM_RC NAMES llvm-rc HINTS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)
find_program(KALDTL_LLVM_LIB NAMES llvm-lib HINTS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)
find_program(KALDTL_LLVM_DLLTOOL NAMES llvm-dlltool HINTS /usr/lib/llvm-19/bin NO_DEFAULT_PATH)
find_program(KALDTL_LLVM_RC_PREPROCESSOR clang)
set(dtl_mingw_root /usr/${KALDTL_MINGW_TARGET})
foreach(dtl_needed KALDTL_CLANG_CL KALDTL_LLD_LINK KALDTL_LLVM_RC KALDTL_LLVM_LIB
                   KALDTL_LLVM_DLLTOOL KALDTL_LLVM_RC_PREPROCESSOR)
  if(NOT ${dtl_needed})
    message(FATAL_ERROR "${dtl_needed} not found: the clang-cl build needs "
      "apt-get install clang clang-tools-14 lld-19 llvm-19 (llvm-rc preprocesses with clang)")
  endif()
endforeach()
if(NOT EXISTS ${dtl_mingw_root}/include/windows.h)
  string(REGEX REPLACE "-.*" "" dtl_mingw_package ${KALDTL_MINGW_TARGET})
  string(REPLACE "_" "-" dtl_mingw_package ${dtl_mingw_package})
  message(FATAL_ERROR "MinGW-w64 headers not found in ${dtl_mingw_root}: "
    "apt-get install mingw-w64-${dtl_mingw_package}-dev")
endif()

set(CMAKE_C_COMPILER ${KALDTL_CLANG_CL})
set(CMAKE_CXX_COMPILER ${KALDTL_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET ${KALDTL_CLANG_CL_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KALDTL_CLANG_CL_TARGET})
set(CMAKE_LINKER ${KALDTL_LLD_LINK})
set(CMAKE_RC_COMPILER ${KALDTL_LLVM_RC})
set(CMAKE_AR ${KALDTL_LLVM_LIB})
# There is no C runtime to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(dtl_headers "/imsvc ${dtl_mingw_root}/include /clang:-fgnuc-version=4.2.1")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  string(APPEND dtl_headers " /D_X86_")
endif()
set(CMAKE_C_FLAGS_INIT "${dtl_headers}")
set(CMAKE_CXX_FLAGS_INIT "${dtl_headers}")
# The resource is preprocessed by clang-cl too, with these flags, and needs
# the same __GNUC__.
set(CMAKE_RC_FLAGS_INIT "/I ${dtl_mingw_root}/include /clang:-fgnuc-version=4.2.1")

set(dtl_import_libs ${CMAKE_BINARY_DIR}/import-libs)
file(MAKE_DIRECTORY ${dtl_import_libs})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # MinGW-w64 has x86 import libraries only: the ARM64 ones are made from
  # the list of what the DLL imports.
  foreach(dtl_lib kernel32 advapi32)
    execute_process(COMMAND ${KALDTL_LLVM_DLLTOOL} -m arm64
      -d ${CMAKE_CURRENT_LIST_DIR}/imports/${dtl_lib}.def -l ${dtl_import_libs}/${dtl_lib}.lib
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
else()
  # lld-link looks for kernel32.lib; MinGW-w64 calls it libkernel32.a.
  foreach(dtl_lib kernel32 advapi32)
    file(CREATE_LINK ${dtl_mingw_root}/lib/lib${dtl_lib}.a
      ${dtl_import_libs}/${dtl_lib}.lib SYMBOLIC)
  endforeach()
endif()
set(dtl_link_flags "/libpath:${dtl_import_libs}")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  # MinGW-w64's import libraries carry no SafeSEH mark; the DLL has no
  # exception handler and no load configuration, so it has no table to lose.
  string(APPEND dtl_link_flags " /SAFESEH:NO")
endif()
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${dtl_link_flags}")

set(CMAKE_FIND_ROOT_PATH ${dtl_mingw_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
