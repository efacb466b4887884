# What the Linux cross toolchain files share; each sets KALDTL_LINUX_TARGET
# (Debian's triple, whose cross compilers and C library are used), or also
# KALDTL_RUN_ON_HOST when the host runs the target's programs itself.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${KALDTL_LINUX_TARGET})
set(CMAKE_C_COMPILER ${KALDTL_LINUX_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${KALDTL_LINUX_TARGET}-g++)
set(dtl_target_root /usr/${KALDTL_LINUX_TARGET})
set(CMAKE_FIND_ROOT_PATH ${dtl_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# pkg-config must answer for the target only, never with the host's libraries
# (Debian keeps a foreign architecture's .pc files under its triple).
set(ENV{PKG_CONFIG_LIBDIR}
  /usr/lib/${KALDTL_LINUX_TARGET}/pkgconfig:${dtl_target_root}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Otherwise the tests run under qemu-user, which finds the target's loader
# and libraries under -L; no binfmt_misc registration is needed or assumed.
if(KALDTL_RUN_ON_HOST)
  return()
endif()
find_program(KALDTL_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(NOT KALDTL_QEMU)
  message(FATAL_ERROR "qemu-${CMAKE_SYSTEM_PROCESSOR} not found: the tests of this build "
    "run under qemu-user (apt-get install qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KALDTL_QEMU} -L ${dtl_target_root})
