# Cross build for 32-bit x86 Linux with Debian's cross compilers; tests run under qemu-user.
set(KALDTL_LINUX_TARGET i686-linux-gnu)
# qemu names the architecture after the 386.
set(KALDTL_QEMU_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
