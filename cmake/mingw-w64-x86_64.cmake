# Toolchain for the Windows build: Windows x64 with Debian's mingw-w64 cross compilers
# (g++-mingw-w64-x86-64, mingw-w64-x86-64-dev, binutils-mingw-w64-x86-64).
#   cmake -S windows -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW_TRIPLE x86_64-w64-mingw32)
# The win32 thread model: no winpthread library for the program to carry.
find_program(CMAKE_C_COMPILER NAMES ${KV_MINGW_TRIPLE}-gcc-win32 ${KV_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KV_MINGW_TRIPLE}-g++-win32 ${KV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KV_MINGW_TRIPLE}-windres REQUIRED)
find_program(KV_MINGW_DLLTOOL NAMES ${KV_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(KV_MINGW_OBJDUMP NAMES ${KV_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
