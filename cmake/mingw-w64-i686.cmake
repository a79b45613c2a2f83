# Cross-compiles the Windows configuration with Debian's mingw-w64 (32-bit,
# POSIX thread model: std::thread and friends come from winpthreads).
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XQ_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XQ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XQ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${XQ_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${XQ_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${XQ_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${XQ_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${XQ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and DLLs carry the compiler's runtime (libgcc, libstdc++,
# winpthreads) inside them, so a deliverable needs no DLL beside it that
# Windows does not ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Only the 32-bit deliverables are built here (build and exports); no tests run.
