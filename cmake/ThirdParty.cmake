# Header-only libraries from the distribution: nlohmann-json and CLI11.
# Native builds use their CMake packages. The MinGW builds cannot use the host's include folder as
# a whole (it holds glibc's headers), so each library's own header folder is copied into the build
# tree and that copy is put on the include path.
function(zo_header_only_copy target header_dir)
  set(copy ${CMAKE_BINARY_DIR}/_third_party/include)
  get_filename_component(leaf ${header_dir} NAME)
  file(COPY ${header_dir} DESTINATION ${copy})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${copy})
endfunction()

if(CMAKE_CROSSCOMPILING)
  find_path(ZO_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  find_path(ZO_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT ZO_NLOHMANN_DIR OR NOT ZO_CLI11_DIR)
    message(FATAL_ERROR "nlohmann-json and CLI11 headers are needed (packages nlohmann-json3-dev, libcli11-dev)")
  endif()
  zo_header_only_copy(zo_json ${ZO_NLOHMANN_DIR}/nlohmann)
  zo_header_only_copy(zo_cli11 ${ZO_CLI11_DIR}/CLI)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(CLI11 2.1 REQUIRED)
  add_library(zo_json INTERFACE)
  target_link_libraries(zo_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(zo_cli11 INTERFACE)
  target_link_libraries(zo_cli11 INTERFACE CLI11::CLI11)
endif()
