# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, so
# std::thread and std::mutex work). Used by scripts/build-windows-deps.sh for the
# third-party libraries and by the Windows build of the tree (build/windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR wine64)

# Libraries and headers come from the mingw sysroot and the cross-built prefix only,
# never from the host's /usr.
# VELORA_MINGW_PREFIX is the prefix scripts/build-windows-deps.sh prints.
set(VELORA_MINGW_PREFIX "" CACHE PATH "prefix of the cross-built third-party libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELORA_MINGW_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELORA_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
