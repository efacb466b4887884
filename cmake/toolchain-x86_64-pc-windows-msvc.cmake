# Cross build of the 64-bit DLL with clang-cl and lld-link (library only).
set(KALDTL_CLANG_CL_TARGET x86_64-pc-windows-msvc)
set(KALDTL_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
