# The zips of the Windows program, made by CPack (the "package" target):
#   ZOConfig-<version>-<arch>.zip          for real instruments: ZOConfig.exe, zoconfig-cli.exe,
#                                          README.txt and the sample as Tolvane.conf.example
#                                          (never as Tolvane.conf, which the program would apply)
#   ZOConfig-<version>-<arch>-demo.zip     the same with the instrument simulator as ftd2xx.dll
#                                          and the sample as Tolvane.conf
#   ZOConfig-<version>-<arch>-symbols.zip  the shipped programs unstripped, for reading the
#                                          addresses of a crash report (not for users)
# The programs in the first two are stripped (CPACK_STRIP_FILES strips what install(TARGETS)
# installs); the symbols zip installs the build's files as plain files, which are not stripped.
# tests/platform/check_zips.sh checks what each zip holds.
# Include this after the program's and the simulator's folders.
if(NOT WIN32 OR NOT TARGET zoconfig)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(zo_arch win64)
else()
  set(zo_arch win32)
endif()
install(TARGETS zosim RUNTIME DESTINATION ZOConfig-demo COMPONENT demo)
install(FILES $<TARGET_FILE:zoconfig> DESTINATION ZOConfig-symbols COMPONENT symbols)
install(FILES $<TARGET_FILE:zosim> DESTINATION ZOConfig-symbols/demo COMPONENT symbols)
if(TARGET zoconfig-cli)
  install(FILES $<TARGET_FILE:zoconfig-cli> DESTINATION ZOConfig-symbols COMPONENT symbols)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ZOConfig)
set(CPACK_PACKAGE_VENDOR "ZOConfig")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZORadiradez config utility")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL release demo symbols)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME ZOConfig-${PROJECT_VERSION}-${zo_arch})
set(CPACK_ARCHIVE_DEMO_FILE_NAME ZOConfig-${PROJECT_VERSION}-${zo_arch}-demo)
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ZOConfig-${PROJECT_VERSION}-${zo_arch}-symbols)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Rewritten after CPack for the same bytes from every build of one commit, with SHA256SUMS
# beside them (cmake/ReproduciblePackages.cmake).
set(CPACK_ZO_SOURCE_DATE_EPOCH ${ZO_SOURCE_DATE_EPOCH})
set(CPACK_ZO_REPRODUCIBLE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/reproducible-package.sh)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReproduciblePackages.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
include(CPack)
