# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# for std::thread and std::mutex). The Windows libraries (libcurl with
# Schannel, GoogleTest, the cpp-httplib and nlohmann-json headers) come from
# scripts/windows-deps.sh, which prints the folder to pass as HNT_WIN_DEPS
# (cache variable or environment). Tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT HNT_WIN_DEPS AND DEFINED ENV{HNT_WIN_DEPS})
  set(HNT_WIN_DEPS "$ENV{HNT_WIN_DEPS}")
endif()
# try_compile projects see the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HNT_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(HNT_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${HNT_WIN_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${HNT_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(HNT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT HNT_WINE64)
  find_program(HNT_WINE64 NAMES wine64 wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${HNT_WINE64}")
