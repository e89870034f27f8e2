# Warnings and sanitizers for the code we write (not for third-party sources).
add_library(zo_options INTERFACE)
target_compile_options(zo_options INTERFACE -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)
# GCC 12 reports overlapping copies inside std::string's operator+ at -O2 and above that cannot
# happen (a known false positive of that release); the check stays on for other compilers.
target_compile_options(zo_options INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(ZO_SANITIZE)
  set(ZO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ZO_SANITIZER_FLAGS})
  add_link_options(${ZO_SANITIZER_FLAGS})
endif()
# A unity build (CMAKE_UNITY_BUILD, every preset) compiles a few files of a target
# as one, so a test fixture in one file's anonymous namespace looks to GCC like a header's type
# that uses one; the warning is about headers.
if(CMAKE_UNITY_BUILD)
  target_compile_options(zo_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
