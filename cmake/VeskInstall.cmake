# Installs the library, its public headers, the vesk and vesk-batch
# executables with their manual pages, a CMake
# package (find_package(Vesk) -> Vesk::vesk) and a pkg-config file (vesk.pc).
# The build-only flags of vesk_build_flags stay out of all of them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vesk)

install(TARGETS vesk_lib EXPORT VeskTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vesk vesk-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Their manual pages, written by hand; a test keeps them in step with --help.
install(FILES man/vesk.1 man/vesk-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The codecs module, loaded on first use from beside libvesk.so, from the
# library folder beside bin/, or by the run path the package gives programs
# linked with the static library (src/codecs/codecs.cpp).
install(TARGETS vesk_codecs LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/vesk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VeskTargets NAMESPACE Vesk:: DESTINATION ${VESK_CMAKE_DIR})

# The static library needs OpenCV's core library at its users' link step. The
# package finds them again on the user's machine, looking first where this
# build found them.
set(VESK_OPENCV_LIBRARY_FILES)
foreach(lib IN LISTS VESK_OPENCV_CORE_LIBRARIES)
  if(TARGET ${lib})
    get_target_property(lib ${lib} LOCATION)
  endif()
  list(APPEND VESK_OPENCV_LIBRARY_FILES ${lib})
endforeach()
set(VESK_OPENCV_LIBRARY_DIRS)
set(VESK_OPENCV_LIBRARY_NAMES)
foreach(file IN LISTS VESK_OPENCV_LIBRARY_FILES)
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "^lib" "" name ${name})
  list(APPEND VESK_OPENCV_LIBRARY_DIRS ${dir})
  list(APPEND VESK_OPENCV_LIBRARY_NAMES ${name})
endforeach()
list(REMOVE_DUPLICATES VESK_OPENCV_LIBRARY_DIRS)
set(VESK_PC_OPENCV_LIBS)
foreach(dir IN LISTS VESK_OPENCV_LIBRARY_DIRS)
  string(APPEND VESK_PC_OPENCV_LIBS " -L${dir}")
endforeach()
foreach(name IN LISTS VESK_OPENCV_LIBRARY_NAMES)
  string(APPEND VESK_PC_OPENCV_LIBS " -l${name}")
endforeach()
set(VESK_PC_DL_LIBS)
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND VESK_PC_DL_LIBS " -l${lib}")
endforeach()
# A shared libvesk carries its own dependencies and finds the codecs module
# beside itself; only a static link needs them, and a run path to the
# library folder, where the program's copy of the library looks for the module.
if(BUILD_SHARED_LIBS)
  set(VESK_PC_LIBS "-L\${libdir} -lvesk")
  set(VESK_PC_LIBS_PRIVATE "${VESK_PC_OPENCV_LIBS} -ljpeg -lpng16 -ltiff -lz${VESK_PC_DL_LIBS} -pthread")
  set(VESK_STATIC_LIBRARY FALSE)
else()
  set(VESK_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lvesk${VESK_PC_OPENCV_LIBS} -ljpeg -lpng16 -ltiff -lz${VESK_PC_DL_LIBS} -pthread")
  set(VESK_PC_LIBS_PRIVATE "")
  set(VESK_STATIC_LIBRARY TRUE)
endif()

set(VESK_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(cmake/VeskConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VeskConfig.cmake
  INSTALL_DESTINATION ${VESK_CMAKE_DIR}
  PATH_VARS VESK_PACKAGE_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VeskConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VeskConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VeskConfigVersion.cmake
        DESTINATION ${VESK_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so a staged or
# moved install works as well.
set(VESK_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(VESK_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VESK_PC_LIBDIR_VALUE "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VESK_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(part IN LISTS parts)
    string(APPEND VESK_PC_PREFIX "/..")
  endforeach()
  set(VESK_PC_LIBDIR_VALUE "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VESK_PC_INCLUDEDIR_VALUE "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VESK_PC_INCLUDEDIR_VALUE "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/vesk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
