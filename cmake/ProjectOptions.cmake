# Warnings and sanitizers for the code we write (not for third-party sources).
add_library(zo_options INTERFACE)
target_compile_options(zo_options INTERFACE -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)
if(ZO_SANITIZE)
  set(ZO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ZO_SANITIZER_FLAGS})
  add_link_options(${ZO_SANITIZER_FLAGS})
endif()
