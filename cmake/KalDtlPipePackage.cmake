# What `cmake --install` puts under the prefix, and the per-target archive
# that `cmake --build <dir> --target package` makes of the same tree.
include(CMakePackageConfigHelpers)

set(dtl_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KalDtlPipe)

install(TARGETS KalDtlPipe EXPORT KalDtlPipeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET kaldtl)
  install(TARGETS kaldtl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT KalDtlPipeTargets NAMESPACE KalDtl::
  DESTINATION ${dtl_package_dir})
configure_package_config_file(cmake/KalDtlPipeConfig.cmake.in
  KalDtlPipeConfig.cmake INSTALL_DESTINATION ${dtl_package_dir})
# The default architecture check keeps a 64-bit host off the 32-bit DLL.
write_basic_package_version_file(KalDtlPipeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/KalDtlPipeConfig.cmake
  ${PROJECT_BINARY_DIR}/KalDtlPipeConfigVersion.cmake
  DESTINATION ${dtl_package_dir})

if(WIN32)
  # Hosts built with another toolchain make their own import library from it.
  install(FILES ${dtl_pipe_dir}/KalDtlPipe.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # README and licence at the top, where Windows bundles have them.
  set(dtl_doc_dir .)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(dtl_package_target win-arm64)
  else()
    math(EXPR dtl_bits "${CMAKE_SIZEOF_VOID_P} * 8")
    set(dtl_package_target win${dtl_bits})
  endif()
  set(CPACK_GENERATOR ZIP)
  set(dtl_package_suffix .zip)
else()
  # The installed kaldtl finds the library in its own tree.
  file(RELATIVE_PATH dtl_bin_to_lib
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(kaldtl PROPERTIES INSTALL_RPATH "$ORIGIN/${dtl_bin_to_lib}")
  # pcfiledir keeps the .pc right wherever the tree is unpacked.
  file(RELATIVE_PATH dtl_pc_to_prefix
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" dtl_pc_to_prefix ${dtl_pc_to_prefix})
  configure_file(cmake/kaldtlpipe.pc.in kaldtlpipe.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kaldtlpipe.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(FILES ${PROJECT_BINARY_DIR}/kaldtl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(dtl_doc_dir ${CMAKE_INSTALL_DOCDIR})
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" dtl_package_target)
  set(CPACK_GENERATOR TGZ)
  set(dtl_package_suffix .tar.gz)
endif()
install(FILES README.md LICENSE DESTINATION ${dtl_doc_dir})
install(DIRECTORY docs examples DESTINATION ${dtl_doc_dir})

# Kept apart: including CPack leaves its source package's name in
# CPACK_PACKAGE_FILE_NAME.
set(dtl_package_name ${PROJECT_NAME}-${PROJECT_VERSION}-${dtl_package_target})
set(CPACK_PACKAGE_FILE_NAME ${dtl_package_name})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Hosts get the binaries without symbols, as `cmake --install --strip` gives.
set(CPACK_STRIP_FILES TRUE)
include(CPack)
