# What makes two builds of one commit give the same bytes, and what names that commit.
# Included by the root CMakeLists.txt before the targets. Sets:
#   ZO_SOURCE_DATE_EPOCH  the one time every release file carries: SOURCE_DATE_EPOCH from the
#                         environment, else the commit's time, else 1980-01-01 (the first time
#                         a zip entry can hold)
#   ZO_GIT_COMMIT         the commit's short hash, "unknown" outside a git checkout
# and, for every compiler, maps the source and build folders out of the binaries (__FILE__,
# debug information, the symbol table's file names). The Windows programs get no link time in
# their PE header. The packages are made reproducible after CPack has made them
# (cmake/ReproduciblePackages.cmake); docs/testing.md tells how this is checked.
#
# The version itself is the project's (project(... VERSION) in the root CMakeLists.txt); the
# programs, the Windows version resource, the packages' names, the manual pages and the .deb take
# it from there, and tests/release checks that packaging/linux/changelog agrees.

find_package(Git QUIET)
set(ZO_GIT_COMMIT unknown)
set(zo_commit_time "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zo_head
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE zo_git_result)
  # Only when this source folder is the checkout's top: a source tree unpacked inside some other
  # repository is not that repository's commit.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zo_top
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(zo_git_result EQUAL 0 AND zo_head AND zo_top)
    file(REAL_PATH "${zo_top}" zo_top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" zo_src)
    if(zo_top STREQUAL zo_src)
      set(ZO_GIT_COMMIT ${zo_head})
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zo_commit_time
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A new commit configures again, so the names above never go stale: HEAD, the branch's
      # own file (which every commit on it rewrites) and the packed refs.
      execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zo_branch
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(zo_ref HEAD packed-refs ${zo_branch})
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${zo_ref}
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE zo_ref_path
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(zo_ref_path AND NOT IS_ABSOLUTE "${zo_ref_path}")
          set(zo_ref_path ${PROJECT_SOURCE_DIR}/${zo_ref_path})
        endif()
        if(zo_ref_path AND EXISTS "${zo_ref_path}" AND NOT IS_DIRECTORY "${zo_ref_path}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zo_ref_path})
        endif()
      endforeach()
    endif()
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(ZO_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(zo_commit_time MATCHES "^[0-9]+$")
  set(ZO_SOURCE_DATE_EPOCH ${zo_commit_time})
else()
  set(ZO_SOURCE_DATE_EPOCH 315532800)
endif()
# A zip entry's time cannot be before 1980.
if(ZO_SOURCE_DATE_EPOCH LESS 315532800)
  set(ZO_SOURCE_DATE_EPOCH 315532800)
endif()
message(STATUS "Release files: commit ${ZO_GIT_COMMIT}, time ${ZO_SOURCE_DATE_EPOCH}")

# No folder of this machine in the binaries: the source folder becomes "src-root" and the build
# folder "build-root" in __FILE__, in debug information and in the symbol table's file names.
# GCC takes the last map that matches: the build folder, which may lie inside the source folder,
# comes last. (Not for the resource compiler, which knows no such option.)
add_compile_options(
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=src-root>
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build-root>)
if(WIN32)
  # The PE header's link time would differ from build to build.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
