# Cross toolchain: 32-bit Windows with MinGW-w64 (posix threads model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
# Appended, so that a project can add its own roots (e.g. an installed flashhost folder).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})
# The copy installed with flashhost (in lib/cmake/flashhost) adds its own folder, so that a
# client project's find_package(flashhost) finds that folder with no other setting.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/flashhostConfig.cmake)
  get_filename_component(flashhost_root ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${flashhost_root})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
