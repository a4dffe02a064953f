# Version resources of the shipped binaries, the install layout, the CMake package for
# clients, and the ZIP.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# flashhost_version_resource(TARGET DESCRIPTION): the project's version as the file version.
function(flashhost_version_resource target description)
  get_target_property(type ${target} TYPE)
  set(FLASHHOST_RC_NAME ${target})
  set(FLASHHOST_RC_DESCRIPTION "${description}")
  set(FLASHHOST_RC_VERSION "${PROJECT_VERSION}.0")
  string(REPLACE "." "," FLASHHOST_RC_COMMAS "${FLASHHOST_RC_VERSION}")
  if(type STREQUAL "EXECUTABLE")
    set(FLASHHOST_RC_TYPE VFT_APP)
    set(FLASHHOST_RC_FILE ${target}.exe)
  else()
    set(FLASHHOST_RC_TYPE VFT_DLL)
    set(FLASHHOST_RC_FILE ${target}.dll)
  endif()
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

flashhost_version_resource(flashhost "Flash control hosting service")
flashhost_version_resource(corvane "Channel library")
flashhost_version_resource(tessary "Base library")
flashhost_version_resource(pixolan "Bitmap library")
flashhost_version_resource(flashsvc "Flash hosting service process")
flashhost_version_resource(flashplay "Flash movie player")

# The folder: everything a Windows machine (or a Wine prefix) needs, side by side in bin/.
install(TARGETS flashhost corvane tessary pixolan flashsvc flashplay
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS flashclient corvane_codec EXPORT flashhostTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/client/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT flashhostTargets NAMESPACE flashhost::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/flashhostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/flashhostConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/flashhostConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/flashhostConfig.cmake
        ${CMAKE_BINARY_DIR}/flashhostConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)

# The stand-in control (default build) with scripts that register it, the samples, the docs.
install(FILES ${FLASHHOST_STANDIN_DEFAULT} DESTINATION standin)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/register-standin.cmd
                 ${CMAKE_SOURCE_DIR}/packaging/unregister-standin.cmd
                 ${CMAKE_SOURCE_DIR}/packaging/register-standin.sh
        DESTINATION standin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/samples/ DESTINATION samples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs)
install(FILES ${CMAKE_SOURCE_DIR}/standin/MOVIE_FORMAT.md DESTINATION docs)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME flashhost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME flashhost-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
