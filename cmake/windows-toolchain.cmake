# Debian's mingw-w64 (the posix thread model), 64-bit Windows console programs, linked
# statically so that an .exe needs no DLL beyond the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Set in the cache on every configure, so that a change here reaches an older folder.
# Without symbols: a fifth of the size (about 55 KB).
set(CMAKE_EXE_LINKER_FLAGS "-static -static-libgcc -static-libstdc++ -s"
    CACHE STRING "programs that need no DLL of the compiler's" FORCE)

set(PANELTOOLS_WINDOWS ON)
