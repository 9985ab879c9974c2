#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Telvane need, and only
# those that are missing. Runs as root on a fresh Debian 12; does nothing when all are there.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang pkg-config ccache
    libboost-thread-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libmodbus-dev libftdi1-dev libusb-1.0-0-dev
    socat python3 python3-pymodbus python3-serial-asyncio
    nodejs npm
    libssl-dev openssl libcrypt-dev
    libsystemd-dev systemd lintian debhelper fakeroot dpkg-dev man-db
    libmosquitto-dev mosquitto libprotobuf-dev protobuf-compiler
    libsqlite3-dev sqlite3
    libmicrohttpd-dev nlohmann-json3-dev prometheus chromium
)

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
