# Cross build for 64-bit ARM Linux from Debian multiarch: the aarch64-linux-gnu compilers, and every
# library from the arm64 packages in /usr/lib/aarch64-linux-gnu (no separate sysroot).
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# scripts/cross-arm64.sh installs what it needs, builds and runs the tests under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 libraries live in the host's own tree, so the root is "/"; programs (moc, uic, rcc, the
# generators) are the host's, libraries, headers and CMake packages only what the arm64 paths hold.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The root "/" narrows nothing by itself: keep the host's library folders out of every search, so that a
# library missing for arm64 fails the configure instead of resolving to the amd64 one.
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
list(APPEND CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)

# pkg-config (cpp-httplib) reads only the arm64 .pc files; without PKG_CONFIG_LIBDIR the host's
# pkg-config would hand out the amd64 flags and libraries without a word.
find_program(TARVEL_CROSS_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(TARVEL_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${TARVEL_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the arm64 packages")
endif()
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's arm64 CMake files name the host tools by the install prefix: /usr/lib/qt5/bin/{moc,uic,rcc}, the
# amd64 programs of qtbase5-dev-tools, which run here as they are.
