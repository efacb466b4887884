# The Linux library against musl, with Debian's musl-tools: musl's C headers,
# the C++ headers of the system compiler (the library uses only what they
# hold inline), and musl-gcc as the linker, so the C library alone is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KALDTL_MUSL ON)
find_program(KALDTL_MUSL_GCC musl-gcc)
if(NOT KALDTL_MUSL_GCC)
  message(FATAL_ERROR "musl-gcc not found: this build needs musl (apt-get install musl-tools)")
endif()
set(CMAKE_C_COMPILER ${KALDTL_MUSL_GCC})
set(CMAKE_CXX_COMPILER g++)

# The C++ headers come first: they reach musl's with #include_next.  They
# were configured for glibc and ask its version with __GLIBC_PREREQ, which
# for musl is no glibc at all.
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE dtl_gcc_version
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE dtl_gcc_include
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc '-D__GLIBC_PREREQ(major,minor)=0' \
-isystem /usr/include/c++/${dtl_gcc_version} \
-isystem /usr/include/x86_64-linux-gnu/c++/${dtl_gcc_version} \
-isystem /usr/include/x86_64-linux-musl -isystem ${dtl_gcc_include}")
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_CREATE_SHARED_LIBRARY
  "<CMAKE_C_COMPILER> <CMAKE_SHARED_LIBRARY_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_CXX_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>")
