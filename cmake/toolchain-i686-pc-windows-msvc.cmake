# Cross build of the 32-bit DLL with clang-cl and lld-link (library only).
set(KALDTL_CLANG_CL_TARGET i686-pc-windows-msvc)
set(KALDTL_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
