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
install(TARGETS flashclient protocol EXPORT flashhostTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A client's exe links the MinGW runtime statically, as ours do: the SDK needs libstdc++ and
# winpthread, and an exe that imports their DLLs dies before main (exit 53 under Wine) wherever
# they are not on the path, which is everywhere but a MinGW installation.
set_property(TARGET flashclient APPEND PROPERTY INTERFACE_LINK_OPTIONS $<INSTALL_INTERFACE:-static>)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/client/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The contract's ids, which the SDK's public ids are defined by.
install(FILES ${CMAKE_SOURCE_DIR}/protocol/include/protocol/ids.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/protocol)
install(EXPORT flashhostTargets NAMESPACE flashhost::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/flashhostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/flashhostConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/flashhostConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
# The toolchain goes beside the package: configured with the installed copy, a client project
# finds the package without being told where it is.
install(FILES ${CMAKE_BINARY_DIR}/flashhostConfig.cmake
        ${CMAKE_BINARY_DIR}/flashhostConfigVersion.cmake
        ${CMAKE_SOURCE_DIR}/cmake/mingw32.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/flashhost)

# The stand-in control (default build) with scripts that register it, the samples, the docs.
install(FILES ${FLASHHOST_STANDIN_DEFAULT} DESTINATION standin)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/register-standin.cmd
                 ${CMAKE_SOURCE_DIR}/packaging/unregister-standin.cmd
                 ${CMAKE_SOURCE_DIR}/packaging/register-standin.sh
                 ${CMAKE_SOURCE_DIR}/packaging/unregister-standin.sh
        DESTINATION standin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/samples/ DESTINATION samples)
# The SDK's first program, a project of its own that finds the installed package.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION examples)
# The folder's own README: the source tree's one is about building, not about this folder.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.md DESTINATION .)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs)
install(FILES ${CMAKE_SOURCE_DIR}/standin/MOVIE_FORMAT.md DESTINATION docs)

# The shipped binaries carry no debug information (flashplay.exe is ~19 MB with it, ~2 MB
# without); the build tree keeps it for the debugger. Stripped where they land, so that plain
# `cmake --install` and the ZIP, which CPack fills through the same rules, both get it.
set(shipped standin/flashhost-standin.dll)
foreach(target flashhost corvane tessary pixolan flashsvc flashplay)
  list(APPEND shipped ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>)
endforeach()
install(CODE "
  foreach(file ${shipped})
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${path}\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"could not strip \${path}\")
    endif()
  endforeach()")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME flashhost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME flashhost-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
