# Can the test programs run on this machine, and how? Included by the root CMakeLists.txt before
# the targets. Native ones can; x86_64 Windows ones run under wine64, i686 ones under Wine's
# 32-bit loader (package wine32:i386), which this kernel starts through QEMU's user-mode emulator
# (qemu-user-static, registered for i386 programs with binfmt_misc; scripts/test-all.sh sets that
# up). Each loader has a prefix of its own. Sets ZO_CAN_RUN_TESTS and ZO_WINE32 and, for a Windows
# build with a loader, ZO_WINE_LOADER, ZO_WINESERVER, ZO_WINEPREFIX, the preload library for
# 32-bit Wine under QEMU, build/<preset>/wine-run.sh (from wine-run.sh.in) and
# CMAKE_CROSSCOMPILING_EMULATOR. docs/testing.md tells why each piece is there.
set(ZO_CAN_RUN_TESTS ON)
set(ZO_WINE32 OFF)
if(CMAKE_CROSSCOMPILING)
  if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    find_program(ZO_WINE_LOADER wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  elseif(WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(ZO_WINE32 ON)
    # The plain "wine" on PATH may be either loader: take the one that the wine32 package installs.
    execute_process(COMMAND dpkg -L wine32 OUTPUT_VARIABLE wine32_files ERROR_QUIET)
    string(REGEX MATCH "[^\n]*/wine/wine(\n|$)" wine32_loader "${wine32_files}")
    string(STRIP "${wine32_loader}" wine32_loader)
    set(ZO_WINE_LOADER ${wine32_loader} CACHE FILEPATH "Wine's 32-bit loader")
    if(ZO_WINE_LOADER AND NOT EXISTS /proc/sys/fs/binfmt_misc/qemu-i386)
      message(WARNING "qemu-i386 is not registered with binfmt_misc: the i686 tests are built "
                      "but not registered (scripts/test-all.sh registers it)")
      set(ZO_WINE_LOADER "")
    endif()
  endif()
  if(ZO_WINE_LOADER)
    # The server is the same program for both loaders; the 64-bit one runs natively.
    find_program(ZO_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
  endif()
  if(WIN32 AND ZO_WINE_LOADER AND ZO_WINESERVER)
    set(ZO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    set(ZO_WINEARCH "")
    if(ZO_WINE32)
      set(ZO_WINEARCH win32)
    endif()
    # With Wine's 32-bit loader installed, 32-bit Wine runs under the emulator: the i686 programs,
    # and the 32-bit half of a new 64-bit prefix. The preload makes each of its starts take
    # seconds instead of minutes (see the source). One library for each architecture's loader,
    # found through $LIB: the 32-bit one does the work, the 64-bit one is empty, so that native
    # programs started from Wine load quietly.
    set(ZO_QEMU_SET_ENV "")
    if(EXISTS /usr/lib/wine/wine OR ZO_WINE32)
      find_program(ZO_HOST_CLANG clang)
      set(ZO_WINE_PRELOAD_DIR ${CMAKE_BINARY_DIR}/wine-preload)
      if(ZO_HOST_CLANG AND EXISTS /usr/lib/i386-linux-gnu/libc.so.6)
        set(preload32 ${ZO_WINE_PRELOAD_DIR}/lib/i386-linux-gnu/zo-noreplace.so)
        set(preload64 ${ZO_WINE_PRELOAD_DIR}/lib/x86_64-linux-gnu/zo-noreplace.so)
        set(preload_source ${CMAKE_CURRENT_LIST_DIR}/qemu-noreplace.c)
        file(WRITE ${CMAKE_BINARY_DIR}/wine-preload-empty.c "void zo_noreplace_empty(void) {}\n")
        add_custom_command(
          OUTPUT ${preload32} ${preload64}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${ZO_WINE_PRELOAD_DIR}/lib/i386-linux-gnu
                  ${ZO_WINE_PRELOAD_DIR}/lib/x86_64-linux-gnu
          COMMAND ${ZO_HOST_CLANG} --target=i386-linux-gnu -O2 -fPIC -shared -nostdlib
                  -fuse-ld=bfd ${preload_source} /usr/lib/i386-linux-gnu/libc.so.6 -o ${preload32}
          COMMAND ${ZO_HOST_CLANG} -O2 -fPIC -shared -nostdlib
                  ${CMAKE_BINARY_DIR}/wine-preload-empty.c -o ${preload64}
          DEPENDS ${preload_source}
          COMMENT "Building the preload library for 32-bit Wine under QEMU")
        add_custom_target(zo_wine_preload ALL DEPENDS ${preload32} ${preload64})
        set(ZO_QEMU_SET_ENV "LD_PRELOAD=${ZO_WINE_PRELOAD_DIR}/\$LIB/zo-noreplace.so")
      else()
        message(WARNING "clang or the i386 C library is missing: every 32-bit Wine start under "
                        "QEMU takes minutes")
      endif()
    endif()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  else()
    if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
      message(WARNING "wine64 not found: the Windows tests are built but not registered")
    elseif(ZO_WINE32 AND NOT ZO_WINE_LOADER)
      message(WARNING "Wine's 32-bit loader is not usable: the i686 tests are built but not registered")
    endif()
    set(ZO_CAN_RUN_TESTS OFF)
  endif()
endif()
