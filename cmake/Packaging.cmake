# The release zips of the Windows program, made by CPack: one with the program and a sample
# Tolvane.conf, and a demo one that adds the instrument simulator as ftd2xx.dll.
# Include this after the program's and the simulator's folders.
if(NOT WIN32 OR NOT TARGET zoconfig)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(zo_arch win64)
else()
  set(zo_arch win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ZOConfig)
set(CPACK_PACKAGE_VENDOR "ZOConfig")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZORadiradez config utility")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release demo)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME ZOConfig-${PROJECT_VERSION}-${zo_arch})
set(CPACK_ARCHIVE_DEMO_FILE_NAME ZOConfig-${PROJECT_VERSION}-${zo_arch}-demo)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
