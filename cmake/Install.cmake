# `cmake --install <build> --prefix P` lays out what a host needs:
#
#   P/include/viewgate.h, slumpwork.h, tilework.h
#   P/lib/viewgate.so, slumpwork.so, tilework.so     (exact file names, no "lib";
#                                                    viewgate.dll ... on Windows)
#   P/lib/cmake/numeric_libraries/                   find_package(numeric_libraries)
#       numeric::viewgate, ::slumpwork, ::tilework   imported targets
#   P/lib/pkgconfig/viewgate.pc, slumpwork.pc, tilework.pc   pkg-config
#   P/lib/python3.X/.../terrainkit/, P/bin/terrainkit the Python package and its
#                                                    command (InstallPython.cmake)
#
# Only the shipped libraries are installed; the per-vector-unit copies exist
# for the tests alone.
#
# Each library's soname is its file name (CMake's default for a shared library
# without a version), so a program that links against it records a dependency
# on "viewgate.so", exactly the name that hosts load with dlopen.  There is no
# versioned name (viewgate.so.1): hosts ask for the file by name, and a second
# name would only be a symlink for them to miss.  The imported targets carry
# that soname, so CMake links them by full path and the loader still looks for
# the bare file name at run time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUMERIC_PACKAGE numeric_libraries)
set(NUMERIC_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${NUMERIC_PACKAGE})

# A Windows build installs the DLLs (RUNTIME) side by side in the same
# folder, with their import libraries (ARCHIVE, libviewgate.dll.a) for
# programs that link against them.
install(TARGETS viewgate slumpwork tilework
        EXPORT ${NUMERIC_PACKAGE}_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/viewgate/viewgate.h ${PROJECT_SOURCE_DIR}/slumpwork/slumpwork.h
              ${PROJECT_SOURCE_DIR}/tilework/tilework.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ${NUMERIC_PACKAGE}_targets
        NAMESPACE numeric::
        FILE ${NUMERIC_PACKAGE}Targets.cmake
        DESTINATION ${NUMERIC_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/numeric_librariesConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PACKAGE}Config.cmake
                              INSTALL_DESTINATION ${NUMERIC_PACKAGE_DIR})
# While the major version is 0 every minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PACKAGE}ConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PACKAGE}Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PACKAGE}ConfigVersion.cmake
        DESTINATION ${NUMERIC_PACKAGE_DIR})

# The .pc files find the prefix from their own place (${pcfiledir}), so the
# installed tree can be moved or installed with a different --prefix than the
# one configured.
set(NUMERIC_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NUMERIC_PKGCONFIG_TO_PREFIX /${NUMERIC_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" NUMERIC_PKGCONFIG_TO_PREFIX "${NUMERIC_PKGCONFIG_TO_PREFIX}")
set(NUMERIC_PC_viewgate_DESCRIPTION "Which of a list of 3D points a camera sees")
set(NUMERIC_PC_slumpwork_DESCRIPTION "In-place erosion of a height grid")
set(NUMERIC_PC_tilework_DESCRIPTION "Erosion and camera masks spread over threads")
foreach(NUMERIC_PC_NAME IN ITEMS viewgate slumpwork tilework)
  set(NUMERIC_PC_DESCRIPTION "${NUMERIC_PC_${NUMERIC_PC_NAME}_DESCRIPTION}")
  # What the linker is given: the .so itself, or a DLL's import library.
  if(WIN32)
    set(NUMERIC_PC_LINK_FILE lib${NUMERIC_PC_NAME}.dll.a)
  else()
    set(NUMERIC_PC_LINK_FILE ${NUMERIC_PC_NAME}.so)
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/numeric_library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PC_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${NUMERIC_PC_NAME}.pc
          DESTINATION ${NUMERIC_PKGCONFIG_DIR})
endforeach()

# The Python package, by default in a top-level build only: a parent project
# that adds this one with add_subdirectory installs the libraries alone.
# (Not on Windows: the package loads .so files.)
if(PROJECT_IS_TOP_LEVEL AND NOT WIN32)
  set(install_python_default ON)
else()
  set(install_python_default OFF)
endif()
option(NUMERIC_INSTALL_PYTHON "cmake --install also installs the terrainkit package and command"
       ${install_python_default})
set(NUMERIC_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter")
set(NUMERIC_PYTHON_INSTALL_DIR "" CACHE PATH
    "Folder for the terrainkit package (relative to the prefix, or absolute); empty: the interpreter's site folder under the prefix")
if(NUMERIC_INSTALL_PYTHON)
  install(CODE "
    set(NUMERIC_PYTHON \"${NUMERIC_PYTHON}\")
    set(NUMERIC_PYTHON_INSTALL_DIR \"${NUMERIC_PYTHON_INSTALL_DIR}\")
    set(NUMERIC_PYTHON_PACKAGE \"${PROJECT_SOURCE_DIR}/python/terrainkit\")
    set(NUMERIC_PYTHON_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/python_install\")
    set(NUMERIC_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(NUMERIC_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/InstallPython.cmake\")
  ")
endif()

# The installed package as a consumer meets it: install this build into a
# scratch prefix, then build and run examples/installed_host against it with
# find_package and with pkg-config; run the `terrainkit` commands that
# cmake --install and pip install beside it on a GeoTIFF, from outside the
# checkout with no library folder named; and add the source tree to a parent
# project with add_subdirectory.  Sanitized builds need the sanitizer runtimes
# in every consumer, so the checks run on plain builds only.  The two that
# install this build take turns: each install rewrites the build's
# install_manifest.txt.  A cross build's consumers would be built for the
# target and run here, so it has none.
if(NUMERIC_TESTING AND NUMERIC_BUILD_TESTS AND NOT NUMERIC_SANITIZE AND NOT NUMERIC_FUZZ
   AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install.consumers
           COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check_install.sh
                   ${CMAKE_BINARY_DIR} $<CONFIG>
                   ${CMAKE_CURRENT_BINARY_DIR}/install_check
                   ${PROJECT_SOURCE_DIR}/examples/installed_host
                   ${CMAKE_C_COMPILER} ${CMAKE_GENERATOR})
  set_tests_properties(install.consumers PROPERTIES LABELS install TIMEOUT 300
                       RESOURCE_LOCK numeric_install)
  if(NUMERIC_INSTALL_PYTHON)
    add_test(NAME install.python
             COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check_python_install.sh
                     ${CMAKE_BINARY_DIR} $<CONFIG>
                     ${CMAKE_CURRENT_BINARY_DIR}/install_check_python
                     ${NUMERIC_PYTHON} ${PROJECT_SOURCE_DIR}/python)
    set_tests_properties(install.python PROPERTIES LABELS "install;python" TIMEOUT 300
                         RESOURCE_LOCK numeric_install)
  endif()
  add_test(NAME install.subproject
           COMMAND ${PROJECT_SOURCE_DIR}/tests/install/check_subproject.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/subproject_check
                   ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR})
  set_tests_properties(install.subproject PROPERTIES LABELS install TIMEOUT 300)
endif()
