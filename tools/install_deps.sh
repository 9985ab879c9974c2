#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Telvane need, and only
# those that are missing. Runs as root on a fresh Debian 12; does nothing when all are there.
#
#   tools/install_deps.sh [--arch arm64|armhf]...
#
#   --arch ARCH  also what a cross build for ARCH needs (cmake/cross/ARCH.cmake): Debian's cross
#                toolchain, qemu-user for its tests, and ARCH's libraries beside this
#                machine's own (multiarch: ARCH is added to dpkg's architectures)
set -euo pipefail

cross=()
while (($# > 0)); do
    case $1 in
        --arch)
            case ${2-} in
                arm64 | armhf) cross+=("$2") ;;
                "$(dpkg --print-architecture)") ;;
                *)
                    echo "install_deps.sh: no cross build for '${2-}' (arm64, armhf)" >&2
                    exit 2
                    ;;
            esac
            shift 2
            ;;
        *)
            echo "install_deps.sh: unknown option '$1'" >&2
            exit 2
            ;;
    esac
done

packages=(
    cmake ninja-build g++ clang pkg-config ccache
    libboost-thread-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libmodbus-dev libftdi1-dev libusb-1.0-0-dev
    socat python3 python3-pymodbus python3-serial-asyncio
    nodejs npm
    libssl-dev openssl libcrypt-dev
    libsystemd-dev systemd lintian debhelper fakeroot dpkg-dev man-db
    libmosquitto-dev mosquitto libprotobuf-dev protobuf-compiler rabbitmq-server
    libsqlite3-dev sqlite3
    libmicrohttpd-dev nlohmann-json3-dev prometheus chromium
    libavahi-client-dev avahi-daemon avahi-utils dbus-daemon iproute2
)
# The libraries a cross build links, each for the target architecture. libftdi1-dev cannot sit
# beside this machine's (Debian 12 does not mark it Multi-Arch: same): the target's runtime
# library serves, with this machine's header (cmake/cross/<triplet>/libftdi1.pc).
cross_libraries=(
    libboost-thread-dev libgtest-dev libgmock-dev libftdi1-2 libusb-1.0-0-dev
    libssl-dev libcrypt-dev libsystemd-dev libmosquitto-dev libprotobuf-dev libsqlite3-dev
    libmicrohttpd-dev libavahi-client-dev
)
for arch in "${cross[@]}"; do
    packages+=(qemu-user-static "crossbuild-essential-$arch")
    for library in "${cross_libraries[@]}"; do
        packages+=("$library:$arch")
    done
    if ! dpkg --print-foreign-architectures | grep -qxF "$arch"; then
        if [[ $(id -u) -ne 0 ]]; then
            echo "dpkg does not know the architecture $arch; run as root" >&2
            exit 1
        fi
        dpkg --add-architecture "$arch"  # its packages are then missing: apt-get update below
    fi
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# A node from elsewhere (with its own npm) serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs/}")
    missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages (${missing[*]}); run as root or install them" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
