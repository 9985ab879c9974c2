# CMake toolchain file: Telvane for 32-bit ARM Debian (armhf, ARMv7 with hardware floating point)
# with Debian's cross compiler, the armhf libraries installed beside the machine's own
# (tools/install_deps.sh --arch armhf), and the tests run under qemu-user. The top
# CMakeLists.txt gives this 32-bit target a 64-bit time_t.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/cross/armhf.cmake
set(TELVANE_DEB_ARCH armhf)
set(TELVANE_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TELVANE_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
