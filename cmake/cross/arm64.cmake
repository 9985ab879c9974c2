# CMake toolchain file: Telvane for 64-bit ARM Debian (arm64) with Debian's cross compiler, the
# arm64 libraries installed beside the machine's own (tools/install_deps.sh --arch arm64), and
# the tests run under qemu-user.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross/arm64.cmake
set(TELVANE_DEB_ARCH arm64)
set(TELVANE_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TELVANE_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
