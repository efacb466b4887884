# Cross build for s390x Linux with Debian's cross compilers; tests run under qemu-user.
set(KALDTL_LINUX_TARGET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
