# Cross build of the DLL for Windows on ARM64 with clang-cl and lld-link
# (library only). MinGW-w64's headers have the ARM64 branches, but Debian
# ships them only beside its x86 compilers: the 64-bit set serves.
set(KALDTL_CLANG_CL_TARGET aarch64-pc-windows-msvc)
set(KALDTL_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
