# libpyxcomm.so: the library that a robot program loads. It exports the PYX_ functions of the
# C interface and nothing else; every layer below is linked in whole and kept hidden.
add_library(pyxcomm SHARED ${PROJECT_SOURCE_DIR}/api/src/library.c)
set_target_properties(pyxcomm PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/api/pyxcomm.map)
target_link_options(pyxcomm PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/api/pyxcomm.map -Wl,--no-undefined)
target_include_directories(pyxcomm PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/api/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(pyxcomm PRIVATE pyx_warnings Threads::Threads)
# The api layer holds the exports and is linked whole; it pulls in what it uses of the layers
# below it through its own link dependencies.
# The simulated system server's exports live in its own layer, which is linked whole as well.
foreach(layer pyx_api pyx_simserver)
  if(TARGET ${layer})
    target_link_libraries(pyxcomm PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>)
  endif()
endforeach()
add_library(pyxcomm::pyxcomm ALIAS pyxcomm)

# Installation: the library, its C header, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)
install(TARGETS pyxcomm EXPORT pyxcommTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/api/include/pyxcomm
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT pyxcommTargets NAMESPACE pyxcomm::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pyxcomm)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pyxcommConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pyxcommConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pyxcomm)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pyxcommConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pyxcommConfig.cmake ${PROJECT_BINARY_DIR}/pyxcommConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pyxcomm)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pyxcomm.pc.in ${PROJECT_BINARY_DIR}/pyxcomm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pyxcomm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
