#!/usr/bin/env bash
# Builds the Debian package of Telvane: build/deb/telvane_<version>_<arch>.deb (with its debug
# symbols, .buildinfo and .changes beside it). Without --executable it first installs what the
# build needs (tools/install_deps.sh, as root) and makes a release build of the server and of
# telvane-passwd with Debian's hardening flags in build/deb/build (build/deb/build-<arch> for
# another architecture).
#
#   packaging/build-deb.sh [--arch amd64|arm64|armhf] [--executable PATH] [--output FOLDER]
#
#   --arch ARCH        the package's architecture; another than this machine's is cross-built
#                      with Debian's cross toolchain (cmake/cross/ARCH.cmake). Default: this
#                      machine's
#   --executable PATH  package this telvane executable (built for ARCH) instead (tests use their
#                      own build), and the telvane-passwd of the same build folder
#   --output FOLDER    put the package there instead of build/deb
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/deb
executable=""
native=$(dpkg --print-architecture)
arch=$native

while (($# > 0)); do
    case $1 in
        --arch)
            arch=${2-}
            shift 2
            ;;
        --executable)
            executable=$(realpath "$2")
            shift 2
            ;;
        --output)
            mkdir -p "$2"
            out=$(realpath "$2")
            shift 2
            ;;
        -h | --help)
            sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "build-deb.sh: unknown option '$1'" >&2
            exit 2
            ;;
    esac
done

cross=()
build=$out/build
if [[ $arch != "$native" ]]; then
    [[ -f $top/cmake/cross/$arch.cmake ]] || {
        echo "build-deb.sh: no cross build for '$arch' (amd64, arm64, armhf)" >&2
        exit 2
    }
    [[ $native == amd64 ]] || { echo "build-deb.sh: cross builds run on amd64" >&2; exit 2; }
    cross=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/cross/$arch.cmake")
    build=$out/build-$arch
fi

mkdir -p "$out"
if [[ -z $executable ]]; then
    if ((${#cross[@]} > 0)); then
        tools/install_deps.sh --arch "$arch"
    else
        tools/install_deps.sh
    fi
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Debian's flags for that architecture (hardening among them), given explicitly: CMake reads
    # the environment's only when a build folder is new, and never CPPFLAGS, which carry
    # _FORTIFY_SOURCE.
    eval "$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    cmake -S "$top" -B "$build" -G Ninja "${launcher[@]}" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DTELVANE_BENCH=OFF -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" \
        -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
    cmake --build "$build" --target telvane telvane-passwd -j "$(nproc)"
    executable=$build/telvane
fi
[[ -x $executable ]] || { echo "build-deb.sh: no executable at $executable" >&2; exit 1; }
passwd_tool=$(dirname "$executable")/tools/telvane-passwd
[[ -x $passwd_tool ]] || { echo "build-deb.sh: no telvane-passwd at $passwd_tool" >&2; exit 1; }

# dpkg-buildpackage works in a folder holding debian/ and leaves the package beside it.
stage=$out/telvane
rm -rf "$stage" "$out"/telvane_*_"$arch".* "$out"/telvane-dbgsym_*_"$arch".*
mkdir -p "$stage"
cp -r packaging/debian "$stage/debian"
cp packaging/telvane.service "$stage/debian/telvane.service"
cp "$executable" "$stage/telvane"
cp "$passwd_tool" "$stage/telvane-passwd"
cp packaging/99-telvane-ftdi.rules packaging/telvane.default packaging/telvane.8 \
    packaging/telvane-passwd.8 "$stage/"
# For another architecture, dpkg-buildpackage strips with that architecture's binutils and
# dpkg-shlibdeps takes the dependencies from that architecture's libraries. The cross compiler's
# name tells dpkg which system it builds for; no test runs in dpkg-buildpackage (nocheck).
if [[ $arch != "$native" ]]; then
    CC=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-gcc
    export CC DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS-}"
fi
(cd "$stage" && dpkg-buildpackage --build=binary --host-arch="$arch" --no-sign \
    --no-check-builddeps >"$out/dpkg-buildpackage-$arch.log" 2>&1) || {
    tail -n 40 "$out/dpkg-buildpackage-$arch.log" >&2
    exit 1
}
rm -rf "$stage"
ls "$out"/telvane_*_"$arch".deb
