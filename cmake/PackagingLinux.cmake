# Linux packages of the Qt program: a .tar.gz and a .deb, made by CPack (cpack -G "TGZ;DEB" in
# the build folder, or the "package" target).
#
# Layout, under /usr for the .deb and under the archive's top folder for the .tar.gz:
#   lib/zoconfig/zoconfig                      the program; it looks for Tolvane.conf and, first,
#                                              for libftd2xx.so in its own folder
#   lib/zoconfig/Tolvane.conf -> /etc/zoconfig/Tolvane.conf   so the file lives under /etc
#   bin/zoconfig -> ../lib/zoconfig/zoconfig   the command
#   lib/udev/rules.d/60-zoconfig.rules         access to the instrument's serial port without root
#   share/zoconfig/udev/61-zoconfig-d2xx.rules optional, for FTDI's library: keeps ftdi_sio off
#   share/applications/zoconfig.desktop        the menu entry
#   share/icons/hicolor/32x32/apps/zoconfig.png
#   share/man/man1/zoconfig.1.gz               manual pages, made from packaging/linux/*.scd
#   share/doc/zoconfig/                        hardware notes, sample Tolvane.conf, copyright,
#                                              changelog.gz
if(WIN32 OR NOT TARGET zoconfig)
  return()
endif()

set(zo_linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)

install(TARGETS zoconfig RUNTIME DESTINATION lib/zoconfig COMPONENT zoconfig)
install(CODE [[
  set(zo_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${zo_root}/bin")
  file(CREATE_LINK ../lib/zoconfig/zoconfig "${zo_root}/bin/zoconfig" SYMBOLIC)
  file(CREATE_LINK /etc/zoconfig/Tolvane.conf "${zo_root}/lib/zoconfig/Tolvane.conf" SYMBOLIC)
]] COMPONENT zoconfig)
install(FILES ${zo_linux_dir}/60-zoconfig.rules DESTINATION lib/udev/rules.d COMPONENT zoconfig)
install(FILES ${zo_linux_dir}/61-zoconfig-d2xx.rules DESTINATION share/zoconfig/udev
        COMPONENT zoconfig)
install(FILES ${zo_linux_dir}/copyright DESTINATION share/doc/zoconfig COMPONENT zoconfig)

# The changelog and the manual pages, compressed the way Debian wants them (gzip -9n: no name,
# no time stamp). The manual pages are written in scdoc; their footer's @ZO_VERSION@ becomes the
# project's version, and their date is the commit's (SOURCE_DATE_EPOCH), not the build's.
set(zo_doc_dir ${CMAKE_BINARY_DIR}/linux-doc)
set(zo_doc_outputs ${zo_doc_dir}/changelog.gz)
add_custom_command(OUTPUT ${zo_doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zo_doc_dir}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${zo_linux_dir}/changelog ${zo_doc_dir}/changelog.gz
  DEPENDS ${zo_linux_dir}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
install(FILES ${zo_doc_dir}/changelog.gz DESTINATION share/doc/zoconfig COMPONENT zoconfig)
set(zo_man_pages zoconfig)
if(TARGET zoconfig-cli)
  list(APPEND zo_man_pages zoconfig-cli)
endif()
find_program(ZO_SCDOC scdoc)
if(ZO_SCDOC)
  foreach(page IN LISTS zo_man_pages)
    add_custom_command(OUTPUT ${zo_doc_dir}/${page}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${zo_doc_dir}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZO_SOURCE_DATE_EPOCH}
              sh -c "sed \"s/@ZO_VERSION@/$4/g\" \"$2\" | \"$1\" | gzip -9n > \"$3\"" sh ${ZO_SCDOC}
              ${zo_linux_dir}/${page}.1.scd ${zo_doc_dir}/${page}.1.gz ${PROJECT_VERSION}
      DEPENDS ${zo_linux_dir}/${page}.1.scd
      COMMENT "Writing the manual page ${page}(1)"
      VERBATIM)
    list(APPEND zo_doc_outputs ${zo_doc_dir}/${page}.1.gz)
    install(FILES ${zo_doc_dir}/${page}.1.gz DESTINATION share/man/man1 COMPONENT zoconfig)
  endforeach()
else()
  message(WARNING "scdoc not found: the packages are made without manual pages")
endif()
add_custom_target(zo_linux_doc ALL DEPENDS ${zo_doc_outputs})
install(FILES ${zo_linux_dir}/zoconfig.desktop DESTINATION share/applications COMPONENT zoconfig)
if(ZO_QT_ICON_PNG)
  install(FILES ${ZO_QT_ICON_PNG} DESTINATION share/icons/hicolor/32x32/apps COMPONENT zoconfig)
endif()
install(FILES ${zo_linux_dir}/README.md DESTINATION share/doc/zoconfig COMPONENT zoconfig)
install(FILES ${PROJECT_SOURCE_DIR}/data/Tolvane.conf DESTINATION share/doc/zoconfig
        RENAME Tolvane.conf.sample COMPONENT zoconfig)

set(CPACK_PACKAGE_NAME zoconfig)
set(CPACK_PACKAGE_VENDOR "ZOConfig")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "apply a Tolvane.conf configuration to a ZORadiradez instrument")
set(CPACK_PACKAGE_CONTACT "ZOConfig developers <zoconfig@users.noreply.github.com>")
set(CPACK_GENERATOR "TGZ;DEB")
# Only the program's own files, whatever else the build knows how to install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zoconfig;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The window reads the four yes/no flags of Tolvane.conf and writes them into\n\
the board data of a ZORadiradez instrument attached over USB (an FTDI chip).\n\
It talks to the instrument through the kernel's own FTDI serial driver, or\n\
through FTDI's D2XX library where that is installed. A udev rule gives the\n\
user at the desktop access to the instrument's serial port.\n\
The software is released under the MIT licence.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zo_linux_dir}/postinst ${zo_linux_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Rewritten after CPack for the same bytes from every build of one commit, with SHA256SUMS
# beside them (cmake/ReproduciblePackages.cmake).
set(CPACK_ZO_SOURCE_DATE_EPOCH ${ZO_SOURCE_DATE_EPOCH})
set(CPACK_ZO_REPRODUCIBLE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/reproducible-package.sh)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ReproduciblePackages.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
include(CPack)
