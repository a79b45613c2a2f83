# Cross-compiles the Windows configuration with Debian's mingw-w64 (64-bit,
# POSIX thread model: std::thread and friends come from winpthreads).
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(XQ_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Test programs run under Wine when CTest or test discovery starts them
# (through a wrapper the top CMakeLists.txt writes, see xq_wine_emulator).
find_program(XQ_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
