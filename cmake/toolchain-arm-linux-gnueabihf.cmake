# Cross build for 32-bit ARM Linux (hard float) with Debian's cross compilers; tests run under qemu-user.
set(KALDTL_LINUX_TARGET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
