#!/usr/bin/env bash
# Builds Telvane three times (plain; AddressSanitizer + UBSan; ThreadSanitizer) plus the
# libFuzzer targets, and runs every test; on request it then cross-builds for ARM and runs the
# tests under qemu-user. Exits non-zero on any failure.
#
#   ./test.sh [--arm64 | --all-arch]
#
#   --arm64      also the arm64 cross build and the tests of ARM_DEFAULT_TESTS below under qemu
#   --all-arch   the arm64 and the armhf cross builds, and every test of both
set -uo pipefail
cd "$(dirname "$0")"
top=$PWD

cross_arches=()
all_arch=0
for argument in "$@"; do
    case $argument in
        --arm64)
            cross_arches=(arm64)
            ;;
        --all-arch)
            all_arch=1
            cross_arches=(arm64 armhf)
            ;;
        *)
            echo "test.sh: unknown option '$argument' (--arm64, --all-arch)" >&2
            exit 2
            ;;
    esac
done

deps=()
for arch in "${cross_arches[@]}"; do
    deps+=(--arch "$arch")
done
tools/install_deps.sh "${deps[@]}" || exit 1
if [[ -f tests/node/package.json ]]; then
    (cd tests/node && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi
if [[ -f tests/browser/package.json ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

configure_and_build() { # folder, cmake options...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null || return 1
    cmake --build "$dir" -j "$jobs" || return 1
}

passed=0
failed=0
status=0
run_ctest() { # folder, label, ctest options...
    local dir=$1 label=$2; shift 2
    local log="$dir/ctest.log"
    echo "== tests: $label"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
    local line
    line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
        ((BASH_REMATCH[1] == 0)) || status=1
    else
        status=1
    fi
}

echo "== build: plain"
configure_and_build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
run_ctest build/plain plain

echo "== build: address + undefined sanitizers"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DTELVANE_SANITIZE=address -DTELVANE_BENCH=OFF || exit 1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan asan

echo "== build: thread sanitizer (the threaded tests only)"
cmake -S "$top" -B build/tsan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DTELVANE_SANITIZE=thread \
    -DTELVANE_BENCH=OFF >/dev/null || exit 1
# The tests labelled threaded whose names are targets of this build (extra runs of a binary
# under another name bring their binary along through its own test).
# The servers that the node-opcua tests start come along, and the tool that makes their users.
mapfile -t threaded < <(comm -12 \
    <( (ctest --test-dir build/tsan -N -L threaded | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p'
        printf '%s\n' telvane ua_test_server telvane-passwd) | sort -u) \
    <(ninja -C build/tsan -t targets all | sed -nE 's/^([A-Za-z0-9_.-]+): phony$/\1/p' | sort -u))
cmake --build build/tsan -j "$jobs" --target "${threaded[@]}" || exit 1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build/tsan tsan -L threaded

echo "== build: fuzz targets"
if configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTELVANE_FUZZ=ON -DTELVANE_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang; then
    for fuzzer in build/fuzz/tests/fuzz/fuzz_*; do
        [[ -x $fuzzer ]] || continue
        name=$(basename "$fuzzer")
        corpus="build/fuzz/corpus/$name"
        mkdir -p "$corpus"
        echo "== fuzz: $name (20 s)"
        seeds=()
        [[ -d tests/fuzz/seeds/$name ]] && seeds=("tests/fuzz/seeds/$name")
        if "$fuzzer" -max_total_time=20 -max_len=4096 -timeout=5 "$corpus" "${seeds[@]}" \
            >"build/fuzz/$name.log" 2>&1; then
            passed=$((passed + 1))
            tail -n 1 "build/fuzz/$name.log"
        else
            failed=$((failed + 1))
            status=1
            tail -n 40 "build/fuzz/$name.log"
        fi
    done
else
    failed=$((failed + 1))
    status=1
fi

# The cross builds: every test executable built for the target and run under qemu-user; the
# node tests start the emulated server from the machine's node. --arm64 runs the unit tests,
# the node test of the real executable, and the package (README, "Tests under emulation"). Never run there: test_app_start, whose death tests re-execute the
# test binary, which this machine cannot run without qemu registered with the kernel.
ARM_DEFAULT_TESTS='^(test_.*|node_real_server|package)$'
ARM_EXCLUDED_TESTS='^test_app_start$'
for arch in "${cross_arches[@]}"; do
    echo "== build: $arch (cross, tests under qemu-user)"
    configure_and_build "build/$arch" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/cross/$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVANE_BENCH=OFF || exit 1
    selection=(-E "$ARM_EXCLUDED_TESTS")
    ((all_arch)) || selection+=(-R "$ARM_DEFAULT_TESTS")
    run_ctest "build/$arch" "$arch" "${selection[@]}"
done

echo
echo "telvane: $passed passed, $failed failed"
exit $status
