# Cross build for aarch64 Linux with Debian's cross compilers; tests run under qemu-user.
set(KALDTL_LINUX_TARGET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
