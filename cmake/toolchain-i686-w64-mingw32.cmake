# Cross build for i686 Windows with Debian's MinGW-w64; tests run under Wine.
set(KALDTL_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
