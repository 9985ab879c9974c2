#!/usr/bin/env bash
# Builds the Debian package of Telvane: build/deb/telvane_<version>_<arch>.deb (with its debug
# symbols, .buildinfo and .changes beside it). Without --executable it first makes a release
# build of the server and of telvane-passwd with Debian's hardening flags in build/deb/build.
#
#   packaging/build-deb.sh [--executable PATH] [--output FOLDER]
#
#   --executable PATH  package this telvane executable instead (tests use their own build),
#                      and the telvane-passwd of the same build folder
#   --output FOLDER    put the package there instead of build/deb
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/deb
executable=""

while (($# > 0)); do
    case $1 in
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
            sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "build-deb.sh: unknown option '$1'" >&2
            exit 2
            ;;
    esac
done

mkdir -p "$out"
if [[ -z $executable ]]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Debian's flags (hardening among them), given explicitly: CMake reads the environment's
    # only when a build folder is new, and never CPPFLAGS, which carry _FORTIFY_SOURCE.
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    cmake -S "$top" -B "$out/build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DTELVANE_BENCH=OFF -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" \
        -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
    cmake --build "$out/build" --target telvane telvane-passwd -j "$(nproc)"
    executable=$out/build/telvane
fi
[[ -x $executable ]] || { echo "build-deb.sh: no executable at $executable" >&2; exit 1; }
passwd_tool=$(dirname "$executable")/tools/telvane-passwd
[[ -x $passwd_tool ]] || { echo "build-deb.sh: no telvane-passwd at $passwd_tool" >&2; exit 1; }

# dpkg-buildpackage works in a folder holding debian/ and leaves the package beside it.
stage=$out/telvane
rm -rf "$stage" "$out"/telvane_* "$out"/telvane-dbgsym_*
mkdir -p "$stage"
cp -r packaging/debian "$stage/debian"
cp packaging/telvane.service "$stage/debian/telvane.service"
cp "$executable" "$stage/telvane"
cp "$passwd_tool" "$stage/telvane-passwd"
cp packaging/99-telvane-ftdi.rules packaging/telvane.default packaging/telvane.8 \
    packaging/telvane-passwd.8 "$stage/"
(cd "$stage" && dpkg-buildpackage --build=binary --no-sign --no-check-builddeps \
    >"$out/dpkg-buildpackage.log" 2>&1) || {
    tail -n 40 "$out/dpkg-buildpackage.log" >&2
    exit 1
}
rm -rf "$stage"
ls "$out"/telvane_*.deb
