# Installs the build into a fresh staging prefix and builds the consumer
# program in tests/consumer against it, then runs the program and the
# installed vesk executable. Run with cmake -P and these variables:
#   MODE        cmake (find_package + Vesk::vesk) or pkg-config (vesk.pc)
#   BUILD_DIR   the vesk build tree to install
#   SOURCE_DIR  the vesk source tree
#   WORK_DIR    scratch directory, emptied first
#   CXX         the C++ compiler that built vesk
#   GENERATOR   the CMake generator (cmake mode)
#   LINK_FLAGS  extra flags for linking the consumer (a sanitized vesk needs
#               its sanitizer runtime; the package deliberately passes none)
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

run_checked("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage})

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

if(MODE STREQUAL "cmake")
  run_checked("consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer
              -B ${WORK_DIR}/consumer -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${stage}
              -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
  run_checked("consumer build" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  set(app ${WORK_DIR}/consumer/app)
elseif(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  file(GLOB pc_dirs ${stage}/lib*/pkgconfig ${stage}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  run_checked("pkg-config" ${PKG_CONFIG} --cflags --libs vesk)
  string(STRIP "${last_output} ${LINK_FLAGS}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(app ${WORK_DIR}/app)
  run_checked("consumer compile" ${CXX} -std=c++17 ${SOURCE_DIR}/tests/consumer/main.cpp
              -o ${app} ${flags})
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

run_checked("consumer run" ${app} ${out})
if(NOT last_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "consumer printed: ${last_output}")
endif()

# The installed executable segments the image that the consumer wrote.
execute_process(COMMAND ${stage}/bin/vesk ${out}/consumer.png 8 WORKING_DIRECTORY ${out}
                RESULT_VARIABLE rc OUTPUT_VARIABLE printed)
if(NOT rc EQUAL 0 OR NOT printed MATCHES "Done!" OR NOT EXISTS ${out}/consumer_vemo.png)
  message(FATAL_ERROR "installed vesk failed (${rc}): ${printed}")
endif()
file(SIZE ${out}/consumer.dat size)
if(NOT size EQUAL 3072)
  message(FATAL_ERROR "consumer.dat holds ${size} bytes, not 32 x 24 x 4")
endif()
