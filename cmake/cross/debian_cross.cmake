# What the Debian cross toolchain files share (included by arm64.cmake and armhf.cmake, which set
# TELVANE_DEB_ARCH, TELVANE_TRIPLET, CMAKE_SYSTEM_PROCESSOR and TELVANE_QEMU first).
#
# The target's libraries are Debian's multiarch packages under /usr/lib/<triplet>, their headers
# under /usr/include; the cross compiler looks there by itself. Programs that run during the
# build (protoc) are the machine's own. Test executables run under qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR); tests/CMakeLists.txt wraps the programs that other programs
# start (the server for the node tests) in scripts that do the same.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TELVANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TELVANE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TELVANE_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${TELVANE_QEMU})

# Never the machine's own libraries or CMake packages by mistake.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config reads the target's .pc files only. libftdi1-dev cannot be installed for a second
# architecture (Debian 12 does not mark it Multi-Arch: same), so a .pc file of our own
# (cmake/cross/<triplet>/libftdi1.pc) takes the machine's header, which is the same everywhere,
# with the target's library from libftdi1-2.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${TELVANE_TRIPLET}/pkgconfig:/usr/share/pkgconfig:${CMAKE_CURRENT_LIST_DIR}/${TELVANE_TRIPLET}")
unset(ENV{PKG_CONFIG_PATH})
