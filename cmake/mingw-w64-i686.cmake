# Cross-compiles the Windows configuration with Debian's mingw-w64 (32-bit,
# POSIX thread model: std::thread and friends come from winpthreads).
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(XQ_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Only the 32-bit deliverables are built here (build and exports); no tests run.
