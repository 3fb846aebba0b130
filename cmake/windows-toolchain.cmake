# Debian's mingw-w64 (the posix thread model), 64-bit Windows console programs, linked
# statically so that an .exe needs no DLL beyond the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Set in the cache on every configure, so that a change here reaches an older folder, and
# so that no host's flags get in: CMake would start them from the environment's CXXFLAGS
# and LDFLAGS (the top CMakeLists.txt takes those away for this build too), and the
# programs are to be the same bytes on every machine. Without symbols: a fifth of the
# size (about 55 KB). Without the link's time stamp in the PE header: the same bytes
# from build to build, as the zip and the floppy image.
set(CMAKE_CXX_FLAGS "" CACHE STRING "the flags of every build type" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS "-static -static-libgcc -static-libstdc++ -s -Wl,--no-insert-timestamp"
    CACHE STRING "programs that need no DLL of the compiler's" FORCE)

set(PANELTOOLS_WINDOWS ON)
