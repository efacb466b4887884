# Gets the library as a host does and builds road_host against it, then runs
# it on the real pipe.  The find_package and pkg-config routes are the
# README's own snippets, copied into a fresh project as they stand.
#   DTL_FROM=installed: `cmake --install` of the build into a fresh prefix,
#     then road_host through find_package, and also through pkg-config
#     (Linux) or by hand from the header and the .def (Windows).
#   DTL_FROM=package: the release archive and its checksum file, unpacked
#     elsewhere, then road_host through find_package.
# The caller passes the build's own settings as DTL_* variables.
cmake_minimum_required(VERSION 3.21)

function(dtl_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

# The program under the build's emulator (Wine for the Windows targets).
function(dtl_run_road_host program)
  message(STATUS "running ${program}")
  dtl_run(${DTL_EMULATOR} ${program})
endfunction()

# Every file a host gets, and nothing else (no test or benchmark binary).
function(dtl_expect_tree prefix)
  string(TOLOWER "${DTL_BUILD_TYPE}" config)
  set(package lib/cmake/KalDtlPipe)
  set(expected include/KalDtlPipe.h include/KalDtlPipeVersion.h
    ${package}/KalDtlPipeConfig.cmake ${package}/KalDtlPipeConfigVersion.cmake
    ${package}/KalDtlPipeTargets.cmake ${package}/KalDtlPipeTargets-${config}.cmake)
  if(DTL_WINDOWS)
    set(doc "")
    list(APPEND expected bin/KalDtlPipe.dll bin/kaldtl.exe
      lib/libKalDtlPipe.dll.a lib/KalDtlPipe.def)
  else()
    list(APPEND expected bin/kaldtl
      lib/libKalDtlPipe.so lib/libKalDtlPipe.so.${DTL_VERSION_MAJOR}
      lib/libKalDtlPipe.so.${DTL_VERSION} lib/pkgconfig/kaldtlpipe.pc
      share/man/man1/kaldtl.1)
    set(doc share/doc/KalDtlPipe/)
  endif()
  # The README, the licence, the docs and the examples, as the sources have them.
  file(GLOB documents RELATIVE ${CMAKE_CURRENT_LIST_DIR}/../..
    ${CMAKE_CURRENT_LIST_DIR}/../../docs/* ${CMAKE_CURRENT_LIST_DIR}/../../examples/*)
  foreach(file README.md LICENSE ${documents})
    list(APPEND expected ${doc}${file})
  endforeach()
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT expected)
  list(SORT found)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${prefix} holds\n  ${found}\nnot\n  ${expected}")
  endif()
endfunction()

# The first fenced block of this language after the README's heading.
function(dtl_readme_snippet heading language out)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../../README.md readme)
  string(FIND "${readme}" "\n${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no heading '${heading}'")
  endif()
  string(SUBSTRING "${readme}" ${at} -1 rest)
  set(fence "```${language}\n")
  string(FIND "${rest}" "${fence}" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "README.md has no ${language} block after '${heading}'")
  endif()
  string(LENGTH "${fence}" fence_length)
  math(EXPR begin "${begin} + ${fence_length}")
  string(SUBSTRING "${rest}" ${begin} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} snippet)
  set(${out} "${snippet}" PARENT_SCOPE)
endfunction()

# A fresh project: the README's CMake lines around a program my_host.
function(dtl_consume_with_find_package prefix build)
  dtl_readme_snippet("### From CMake" cmake snippet)
  set(source ${build}-source)
  file(REMOVE_RECURSE ${source})
  file(WRITE ${source}/CMakeLists.txt "cmake_minimum_required(VERSION 3.21)
project(ReadmeHost LANGUAGES C)
add_executable(my_host my_host.c)
${snippet}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/road_host.c ${source}/my_host.c COPYONLY)
  set(options -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${DTL_BUILD_TYPE}
    "-DCMAKE_C_FLAGS=${DTL_C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${DTL_LINKER_FLAGS}")
  if(DTL_TOOLCHAIN)
    list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${DTL_TOOLCHAIN})
  endif()
  dtl_run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${DTL_GENERATOR} ${options})
  dtl_run(${CMAKE_COMMAND} --build ${build})
  dtl_run_road_host(${build}/my_host${DTL_EXE_SUFFIX})
endfunction()

# The README's shell lines, with the prefix for <dir>; its `cc` is the
# build's compiler with the build's flags, so sanitizer builds link too.
function(dtl_consume_with_pkg_config prefix build)
  dtl_readme_snippet("### From pkg-config (Linux)" sh snippet)
  string(REPLACE "<dir>" "${prefix}" snippet "${snippet}")
  file(REMOVE_RECURSE ${build})
  file(WRITE ${build}/from-readme.sh "set -e\n${snippet}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/road_host.c ${build}/my_host.c COPYONLY)
  file(WRITE ${build}/shim/cc
    "#!/bin/sh\nexec ${DTL_C_COMPILER} ${DTL_C_FLAGS} ${DTL_LINKER_FLAGS} \"$@\"\n")
  file(CHMOD ${build}/shim/cc PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  dtl_run(${CMAKE_COMMAND} -E chdir ${build}
    ${CMAKE_COMMAND} -E env PATH=${build}/shim:$ENV{PATH} sh from-readme.sh)
  dtl_run_road_host(${build}/a.out)
endfunction()

# As a host built with another toolchain does: its own import library made
# from the .def, the header, and the DLL copied beside the program.
function(dtl_consume_by_hand prefix build)
  file(MAKE_DIRECTORY ${build})
  dtl_run(${DTL_DLLTOOL} --input-def ${prefix}/lib/KalDtlPipe.def
    --output-lib ${build}/KalDtlPipe-from-def.a)
  dtl_run(${DTL_C_COMPILER} ${CMAKE_CURRENT_LIST_DIR}/road_host.c
    -I${prefix}/include ${build}/KalDtlPipe-from-def.a -o ${build}/road_host.exe)
  file(COPY ${prefix}/bin/KalDtlPipe.dll DESTINATION ${build})
  dtl_run_road_host(${build}/road_host.exe)
endfunction()

# The archive must match the checksum file beside it, in sha256sum's form.
function(dtl_check_checksum archive)
  get_filename_component(name ${archive} NAME)
  file(READ ${archive}.sha256 listed)
  file(SHA256 ${archive} actual)
  if(NOT listed MATCHES "^${actual}  ${name}\n?$")
    message(FATAL_ERROR "${archive}.sha256 says '${listed}', the archive is ${actual}")
  endif()
endfunction()

file(REMOVE_RECURSE ${DTL_WORK_DIR})
if(DTL_FROM STREQUAL "installed")
  set(prefix ${DTL_WORK_DIR}/prefix)
  dtl_run(${CMAKE_COMMAND} --install ${DTL_BUILD_DIR} --prefix ${prefix})
  dtl_expect_tree(${prefix})
  # The installed tool finds the installed library: beside it, or by its rpath.
  dtl_run(${DTL_EMULATOR} ${prefix}/bin/kaldtl${DTL_EXE_SUFFIX} --help)
  dtl_consume_with_find_package(${prefix} ${DTL_WORK_DIR}/find_package)
  if(DTL_WINDOWS)
    dtl_consume_by_hand(${prefix} ${DTL_WORK_DIR}/by_hand)
  else()
    dtl_consume_with_pkg_config(${prefix} ${DTL_WORK_DIR}/pkg_config)
  endif()
elseif(DTL_FROM STREQUAL "package")
  dtl_run(${CMAKE_CPACK_COMMAND} --config ${DTL_BUILD_DIR}/CPackConfig.cmake)
  set(archive ${DTL_PACKAGE_DIR}/${DTL_PACKAGE_NAME}${DTL_PACKAGE_SUFFIX})
  dtl_check_checksum(${archive})
  file(MAKE_DIRECTORY ${DTL_WORK_DIR}/unpacked)
  dtl_run(${CMAKE_COMMAND} -E chdir ${DTL_WORK_DIR}/unpacked
    ${CMAKE_COMMAND} -E tar xf ${archive})
  set(prefix ${DTL_WORK_DIR}/unpacked/${DTL_PACKAGE_NAME})
  dtl_expect_tree(${prefix})
  dtl_consume_with_find_package(${prefix} ${DTL_WORK_DIR}/find_package)
else()
  message(FATAL_ERROR "DTL_FROM is installed or package, not '${DTL_FROM}'")
endif()
