# Install rules: the headers, the shared libraries (the engine and the output
# ceiling), a pkg-config file for each and a CMake package
# (find_package(vorni) + target_link_libraries(app vorni::vorni
# vorni::vorni_ceiling)).
include(CMakePackageConfigHelpers)

install(TARGETS vorni vorni_ceiling EXPORT vorniTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/vorni/vorni.h ${PROJECT_SOURCE_DIR}/include/vorni/vorni_ceiling.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorni COMPONENT development)

set(vorniCMakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/vorni)
install(EXPORT vorniTargets NAMESPACE vorni:: DESTINATION ${vorniCMakeDir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorniConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorniConfig.cmake INSTALL_DESTINATION ${vorniCMakeDir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorniConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorniConfig.cmake ${PROJECT_BINARY_DIR}/vorniConfigVersion.cmake
  DESTINATION ${vorniCMakeDir} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so that an
# installed tree can be moved (or installed with --prefix) and still works.
# The way up is measured under the configured prefix; a relative libdir keeps
# the same shape under any prefix given at install time, and an absolute one
# is installed there whatever the prefix, so the path holds in both cases.
set(vorniPcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
cmake_path(ABSOLUTE_PATH vorniPcDir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE vorniPcFullDir)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${vorniPcFullDir}"
  OUTPUT_VARIABLE vorniPcToPrefix)
string(REGEX REPLACE "/$" "" vorniPcToPrefix "${vorniPcToPrefix}")
set(vorniPcPrefix "\${pcfiledir}/${vorniPcToPrefix}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(vorniPcLibDir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(vorniPcLibDir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(vorniPcIncludeDir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(vorniPcIncludeDir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorni.pc.in ${PROJECT_BINARY_DIR}/vorni.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vorni-ceiling.pc.in ${PROJECT_BINARY_DIR}/vorni-ceiling.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorni.pc ${PROJECT_BINARY_DIR}/vorni-ceiling.pc
  DESTINATION ${vorniPcDir} COMPONENT development)
