# Run by CPack after each generator has made its packages in its own folder and before it copies
# them to CPACK_PACKAGE_DIRECTORY (CPACK_POST_BUILD_SCRIPTS): rewrites them so that two builds of
# one commit give the same bytes, and writes SHA256SUMS in CPACK_PACKAGE_DIRECTORY
# (cmake/reproducible-package.sh tells how). The time and the script come from the build's CPack
# configuration (cmake/Packaging.cmake, cmake/PackagingLinux.cmake).
if(NOT CPACK_PACKAGE_FILES)
  return()
endif()
set(ENV{ZO_PACKAGE_VERSION} "${CPACK_PACKAGE_VERSION}")
execute_process(
  COMMAND bash "${CPACK_ZO_REPRODUCIBLE_SCRIPT}" "${CPACK_ZO_SOURCE_DATE_EPOCH}"
          "${CPACK_PACKAGE_DIRECTORY}" ${CPACK_PACKAGE_FILES}
  RESULT_VARIABLE zo_result)
if(NOT zo_result EQUAL 0)
  message(FATAL_ERROR "Making the packages reproducible failed: ${zo_result}")
endif()
