# Cross build for 32-bit x86 Linux with Debian's cross compilers.  The tests
# run on the x86-64 host itself, through the target's own loader and
# libraries: qemu-i386 (7.2) never returns from this glibc's pthread_create.
set(KALDTL_LINUX_TARGET i686-linux-gnu)
set(KALDTL_RUN_ON_HOST ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=${dtl_target_root}/lib/ld-linux.so.2 -Wl,-rpath,${dtl_target_root}/lib")
