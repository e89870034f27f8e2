# Linux packages of the Qt program: a .tar.gz and a .deb, made by CPack (cpack -G "TGZ;DEB" in
# the build folder, or the "package" target).
#
# Layout, under /usr for the .deb and under the archive's top folder for the .tar.gz:
#   lib/zoconfig/zoconfig                      the program; it looks for Tolvane.conf and, first,
#                                              for libftd2xx.so in its own folder
#   lib/zoconfig/Tolvane.conf -> /etc/zoconfig/Tolvane.conf   so the file lives under /etc
#   bin/zoconfig -> ../lib/zoconfig/zoconfig   the command
#   lib/udev/rules.d/60-zoconfig.rules         access to the instrument without root
#   share/applications/zoconfig.desktop        the menu entry
#   share/icons/hicolor/32x32/apps/zoconfig.png
#   share/doc/zoconfig/                        the Linux hardware notes and a sample Tolvane.conf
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
install(FILES ${zo_linux_dir}/zoconfig.desktop DESTINATION share/applications COMPONENT zoconfig)
if(ZO_QT_ICON_PNG)
  install(FILES ${ZO_QT_ICON_PNG} DESTINATION share/icons/hicolor/32x32/apps COMPONENT zoconfig)
endif()
install(FILES ${zo_linux_dir}/README.md DESTINATION share/doc/zoconfig COMPONENT zoconfig)
if(EXISTS ${PROJECT_SOURCE_DIR}/data/Tolvane.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/data/Tolvane.conf DESTINATION share/doc/zoconfig
          RENAME Tolvane.conf.sample COMPONENT zoconfig)
endif()

set(CPACK_PACKAGE_NAME zoconfig)
set(CPACK_PACKAGE_VENDOR "ZOConfig")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Applies a Tolvane.conf configuration to a ZORadiradez instrument over USB")
set(CPACK_PACKAGE_CONTACT "ZOConfig developers <zoconfig@localhost>")
set(CPACK_GENERATOR "TGZ;DEB")
# Only the program's own files, whatever else the build knows how to install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zoconfig;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Reads the four flags of Tolvane.conf and writes them into the instrument's board data\n\
through the D2XX driver library (libftd2xx.so, installed separately). Ships a udev rule\n\
that gives the desktop user access to the instrument and keeps the kernel's serial driver\n\
off it.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zo_linux_dir}/postinst ${zo_linux_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
