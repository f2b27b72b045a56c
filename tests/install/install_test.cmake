# Installs the build into a fresh staging prefix, moves the whole install to
# another place, and builds the consumer program in tests/install/consumer against it
# there, then runs the program and the installed vesk executable. Run with
# cmake -P and these variables:
#   MODE        cmake (find_package + Vesk::vesk) or pkg-config (vesk.pc), or both as a list
#   BUILD_DIR   the vesk build tree to install
#   SOURCE_DIR  the vesk source tree
#   WORK_DIR    scratch directory, emptied first
#   CXX         the C++ compiler that built vesk
#   GENERATOR   the CMake generator (cmake mode)
#   LINK_FLAGS  extra flags for linking the consumer (a sanitized vesk needs
#               its sanitizer runtime; the package deliberately passes none)
#   SHARED      when ON, first builds vesk afresh with BUILD_SHARED_LIBS=ON in
#               WORK_DIR/build and installs that instead of BUILD_DIR
cmake_minimum_required(VERSION 3.16)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(stage ${WORK_DIR}/stage)
set(out ${WORK_DIR}/out)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${out})

if(SHARED)
  set(BUILD_DIR ${WORK_DIR}/build)
  run_checked("shared configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_SHARED_LIBS=ON
              -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCHMARKS=OFF)
  run_checked("shared build" ${CMAKE_COMMAND} --build ${BUILD_DIR})
endif()
# Nothing of the install may depend on the prefix it was installed into.
run_checked("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
file(RENAME ${WORK_DIR}/installed ${stage})
if(SHARED)
  file(GLOB shared_libraries ${stage}/lib*/libvesk.so*)
  file(GLOB static_libraries ${stage}/lib*/libvesk.a)
  if(NOT shared_libraries OR static_libraries)
    message(FATAL_ERROR "the shared build installed '${shared_libraries}' and '${static_libraries}'")
  endif()
  # A program linked through pkg-config carries no run path to the staged library.
  file(GLOB stage_libdirs ${stage}/lib*)
  string(REPLACE ";" ":" stage_libdirs "${stage_libdirs}")
  set(ENV{LD_LIBRARY_PATH} "${stage_libdirs}")
endif()

# The build's own warning, float and sanitizer flags are not the users' business.
file(GLOB_RECURSE package_files ${stage}/lib*/cmake/* ${stage}/lib*/pkgconfig/*)
if(NOT package_files)
  message(FATAL_ERROR "no package files installed under ${stage}")
endif()
foreach(f IN LISTS package_files)
  file(READ ${f} text)
  foreach(leak vesk_build_flags -ffp-contract -Wall -fsanitize ${BUILD_DIR} ${SOURCE_DIR})
    string(FIND "${text}" "${leak}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${f} mentions ${leak}")
    endif()
  endforeach()
endforeach()

set(modes ${MODE})
foreach(MODE IN LISTS modes)
  if(MODE STREQUAL "cmake")
    run_checked("consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer
                -B ${WORK_DIR}/consumer-${MODE} -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${stage}
                -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
    run_checked("consumer build" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-${MODE})
    set(app ${WORK_DIR}/consumer-${MODE}/app)
  elseif(MODE STREQUAL "pkg-config")
    find_program(PKG_CONFIG pkg-config REQUIRED)
    file(GLOB pc_dirs ${stage}/lib*/pkgconfig ${stage}/lib/*/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
    run_checked("pkg-config" ${PKG_CONFIG} --cflags --libs vesk)
    string(STRIP "${last_output} ${LINK_FLAGS}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(app ${WORK_DIR}/app-${MODE})
    run_checked("consumer compile" ${CXX} -std=c++17 ${SOURCE_DIR}/tests/install/consumer/main.cpp
                -o ${app} ${flags})
  else()
    message(FATAL_ERROR "unknown MODE ${MODE}")
  endif()

  run_checked("consumer run (${MODE})" ${app} ${out})
  if(NOT last_output STREQUAL "consumer ok\n")
    message(FATAL_ERROR "consumer (${MODE}) printed: ${last_output}")
  endif()
endforeach()

# The installed executable segments the images that the consumer wrote, the
# BMP through the installed codecs module.
foreach(input consumer.png consumer.bmp)
  file(REMOVE ${out}/consumer_vemo.png)
  execute_process(COMMAND ${stage}/bin/vesk ${out}/${input} 8 WORKING_DIRECTORY ${out}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE printed)
  if(NOT rc EQUAL 0 OR NOT printed MATCHES "Done!" OR NOT EXISTS ${out}/consumer_vemo.png)
    message(FATAL_ERROR "installed vesk failed on ${input} (${rc}): ${printed}")
  endif()
endforeach()
file(SIZE ${out}/consumer.dat size)
if(NOT size EQUAL 3072)
  message(FATAL_ERROR "consumer.dat holds ${size} bytes, not 32 x 24 x 4")
endif()

# The manual pages of both tools, where man looks for them under the prefix.
foreach(page vesk.1 vesk-batch.1)
  if(NOT EXISTS ${stage}/share/man/man1/${page})
    message(FATAL_ERROR "the manual page ${page} is not installed in share/man/man1")
  endif()
endforeach()
