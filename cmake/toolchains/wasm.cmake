# The web page: WebAssembly built by Debian's emscripten package (em++ 3.1.6). Its own CMake
# platform file finds the compilers; the package's frozen cache holds the system libraries, so no
# other cache folder and no port that downloads at build time.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
# The core raises and catches C++ exceptions; the JavaScript-based exceptions are the ones that
# work together with asyncify here.
set(CMAKE_C_FLAGS_INIT "-fexceptions")
set(CMAKE_CXX_FLAGS_INIT "-fexceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fexceptions")
# The package's JavaScript optimizer needs Debian's node modules (acorn), which the node first on
# PATH does not see.
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(CMAKE_C_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
