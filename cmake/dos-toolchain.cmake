# Debian's g++ in 16-bit mode, freestanding, linked into flat .COM images. The code it makes
# needs a 386: 32-bit operations with size prefixes, run in real mode. Arguments in
# registers and link-time inlining keep each program near a kilobyte.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The flags are set in the cache on every configure, not only the first, so that a
# change here reaches a build folder made before it, and so that nothing else gets in:
# CMake would start them from the environment's CXXFLAGS and LDFLAGS, a host's flags
# (the top CMakeLists.txt takes those away for this build too), and a host's stack
# protector, _FORTIFY_SOURCE, PIE or RELRO breaks a .COM, which has no C library and
# no loader.
set(CMAKE_CXX_FLAGS
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-pie \
-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector \
-fno-threadsafe-statics -fno-tree-loop-distribute-patterns \
-ffunction-sections -fdata-sections -fomit-frame-pointer -mregparm=3 -flto -mpreferred-stack-boundary=2"
    CACHE STRING "16-bit freestanding code for DOS" FORCE)
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS
    "-m16 -nostdlib -static -no-pie -Wl,--gc-sections -Wl,--build-id=none -mregparm=3 -flto -mpreferred-stack-boundary=2"
    CACHE STRING "flat .COM images" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "")

set(PANELTOOLS_DOS ON)
