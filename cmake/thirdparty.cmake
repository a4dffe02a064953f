# Header-only libraries from Debian (stb, nlohmann-json), seen by the cross compiler
# through links to their own folders only: /usr/include as a whole would pull Linux headers
# into the Windows build.
set(FLASHHOST_THIRDPARTY ${CMAKE_BINARY_DIR}/thirdparty)
file(MAKE_DIRECTORY ${FLASHHOST_THIRDPARTY})
foreach(dir stb nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  if(NOT EXISTS ${FLASHHOST_THIRDPARTY}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${FLASHHOST_THIRDPARTY}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(thirdparty INTERFACE)
target_include_directories(thirdparty SYSTEM INTERFACE ${FLASHHOST_THIRDPARTY})
