# The oldest Windows that the shipped Windows binaries start on, and the means to keep them there.
#
# The i686 build is compiled for Windows XP (0x0501), the x86_64 build for the first 64-bit
# Windows, XP x64 Edition / Server 2003 (0x0502): a newer function called by name fails the
# build, and such functions are looked up at run time instead.
#
# zo_windows_floor(<target>) marks a program or DLL that we ship:
#   - it links the replacements for imports that the MinGW-w64 runtime libraries bring in but
#     Windows XP lacks (src/platform/windows/older_windows_imports.cpp), so that the linker never
#     takes those imports from the import libraries;
#   - tests/imports checks its import table against cmake/windows-xp-missing-imports.txt.
if(NOT WIN32)
  function(zo_windows_floor target)
  endfunction()
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZO_WINDOWS_API_LEVEL 0x0502)
else()
  set(ZO_WINDOWS_API_LEVEL 0x0501)
endif()
add_compile_definitions(_WIN32_WINNT=${ZO_WINDOWS_API_LEVEL} WINVER=${ZO_WINDOWS_API_LEVEL})

add_library(zo_older_windows_imports OBJECT
  ${PROJECT_SOURCE_DIR}/src/platform/windows/older_windows_imports.cpp)
target_link_libraries(zo_older_windows_imports PRIVATE zo_options)

function(zo_windows_floor target)
  # An object library's objects go straight onto the link line, ahead of every library.
  target_link_libraries(${target} PRIVATE zo_older_windows_imports)
  set_property(GLOBAL APPEND PROPERTY ZO_WINDOWS_SHIPPED_TARGETS ${target})
endfunction()
