#!/usr/bin/env bash
# Builds Telvane for amd64 three times (plain; AddressSanitizer + UBSan; ThreadSanitizer) and the
# libFuzzer targets, and runs every test, each fuzzer for 20 s; then it cross-builds for arm64
# and runs the tests of ARM_DEFAULT_TESTS below there under qemu-user. Exits non-zero on any
# failure.
#
#   ./test.sh [--native | --all-arch]
#
#   --native     amd64 only, no cross build
#   --all-arch   the arm64 and the armhf cross builds, and every test of both
#
# Each stage's tests run in the background while the next stage builds (most tests wait on
# timers, simulated buses and peers rather than compute), never two test runs at once; the
# fuzzers run last, as many at a time as the machine has cores. Every build and test run
# prints its wall time and the CPU time it used, so that the cost of a run can be told on any
# machine (README, "Tests under emulation").
set -uo pipefail
cd "$(dirname "$0")"
top=$PWD

cross_arches=(arm64)
all_arch=0
for argument in "$@"; do
    case $argument in
        --native)
            cross_arches=()
            ;;
        --arm64)  # the default, kept for those used to asking for it
            cross_arches=(arm64)
            ;;
        --all-arch)
            all_arch=1
            cross_arches=(arm64 armhf)
            ;;
        *)
            echo "test.sh: unknown option '$argument' (--native, --all-arch)" >&2
            exit 2
            ;;
    esac
done

run_start=$SECONDS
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

# children_cpu sets cpu_seconds to the CPU seconds (user + system) of the finished children of
# this shell. It runs `times` in this shell: inside a command substitution it would ask a
# subshell, whose children are not these.
times_file=$(mktemp)
trap 'rm -f "$times_file" "$times_file".*' EXIT
cpu_seconds=0
children_cpu() {
    local file=$times_file.$BASHPID # a background run asks as well
    times >"$file"
    # The second line: the children's user and system time, as "1m2.345s 0m6.789s".
    cpu_seconds=$(awk 'NR == 2 { split($0, t, /[ms ]+/)
        printf "%.0f\n", t[1] * 60 + t[2] + t[3] * 60 + t[4] }' "$file")
}
# Prints what a step took: label, wall seconds, CPU seconds.
report_time() {
    printf '== time: %s: %d s wall, %d s CPU\n' "$1" "$2" "$3"
}
timed() { # label, command...: runs the command and reports its time
    local label=$1 wall=$SECONDS cpu
    children_cpu
    cpu=$cpu_seconds
    shift
    "$@"
    local result=$?
    children_cpu
    report_time "$label" $((SECONDS - wall)) $((cpu_seconds - cpu))
    return $result
}

configure() { # folder, cmake options...
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}
build() { # folder, build options...
    local dir=$1
    shift
    timed "build $dir" cmake --build "$dir" -j "$jobs" "$@"
}

passed=0
failed=0
status=0
# One test run at a time runs in the background (test_start); test_finish waits for it, prints
# its output and counts its results.
test_pid=""
test_dir=""
test_label=""
test_start() { # folder, label, environment (NAME=value ...), then -- and ctest options
    test_dir=$1 test_label=$2
    shift 2
    local environment=()
    while (($# > 0)) && [[ $1 != -- ]]; do
        environment+=("$1")
        shift
    done
    shift
    (
        start=$SECONDS
        env "${environment[@]}" ctest --test-dir "$test_dir" --output-on-failure -j "$jobs" "$@" \
            >"$test_dir/ctest.log" 2>&1
        children_cpu
        report_time "tests $test_label" $((SECONDS - start)) "$cpu_seconds" >"$test_dir/ctest.time"
    ) &
    test_pid=$!
}
test_finish() {
    [[ -n $test_pid ]] || return 0
    wait "$test_pid"
    test_pid=""
    local log="$test_dir/ctest.log" line
    echo "== tests: $test_label"
    cat "$log"
    cat "$test_dir/ctest.time"
    line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=$((failed + BASH_REMATCH[1]))
        passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
        ((BASH_REMATCH[1] == 0)) || status=1
    else
        status=1
    fi
}
summary() {
    echo
    children_cpu
    report_time "the whole run" $((SECONDS - run_start)) "$cpu_seconds"
    echo "telvane: $passed passed, $failed failed"
}
build_failed() { # folder
    echo "test.sh: the build in $1 failed" >&2
    test_finish
    failed=$((failed + 1))
    summary
    exit 1
}

echo "== build: plain"
configure build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo && build build/plain ||
    build_failed build/plain
test_start build/plain plain --

echo "== build: address + undefined sanitizers"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTELVANE_SANITIZE=address -DTELVANE_BENCH=OFF &&
    build build/asan || build_failed build/asan
test_finish
test_start build/asan asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 --

echo "== build: thread sanitizer (the threaded tests only)"
configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DTELVANE_SANITIZE=thread -DTELVANE_BENCH=OFF ||
    build_failed build/tsan
# The tests labelled threaded whose names are targets of this build (extra runs of a binary
# under another name bring their binary along through its own test).
# The servers that the node-opcua tests start come along, and the tool that makes their users.
mapfile -t threaded < <(comm -12 \
    <( (ctest --test-dir build/tsan -N -L threaded | sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p'
        printf '%s\n' telvane ua_test_server telvane-passwd) | sort -u) \
    <(ninja -C build/tsan -t targets all | sed -nE 's/^([A-Za-z0-9_.-]+): phony$/\1/p' | sort -u))
build build/tsan --target "${threaded[@]}" || build_failed build/tsan
test_finish
test_start build/tsan tsan TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" -- -L threaded

# The cross builds: every test executable built for the target and run under qemu-user; the
# node tests start the emulated server from the machine's node. the arm64 stage runs the unit tests,
# the node test of the real executable, and the package (README, "Tests under emulation");
# --all-arch every test. Never run there: test_app_start, whose death tests
# re-execute the test binary, which this machine cannot run without qemu registered with the
# kernel. Line tables (-g1) are all the debug information a cross build keeps: enough for a
# backtrace with lines, and a quarter to a third cheaper to compile than full debug information.
ARM_DEFAULT_TESTS='^(test_.*|node_real_server|package)$'
ARM_EXCLUDED_TESTS='^test_app_start$'
for arch in "${cross_arches[@]}"; do
    echo "== build: $arch (cross, tests under qemu-user)"
    configure "build/$arch" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/cross/$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVANE_BENCH=OFF \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" &&
        build "build/$arch" || build_failed "build/$arch"
    selection=(-E "$ARM_EXCLUDED_TESTS")
    ((all_arch)) || selection+=(-R "$ARM_DEFAULT_TESTS")
    test_finish
    test_start "build/$arch" "$arch" -- "${selection[@]}"
done

echo "== build: fuzz targets"
configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTELVANE_FUZZ=ON -DTELVANE_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang && build build/fuzz ||
    build_failed build/fuzz
test_finish

# Each fuzzer for 20 s, as many at a time as there are cores (and nothing else running).
fuzz_one() { # fuzzer: runs it, leaves its log beside it
    local name
    name=$(basename "$1")
    mkdir -p "build/fuzz/corpus/$name"
    local seeds=()
    [[ -d tests/fuzz/seeds/$name ]] && seeds=("tests/fuzz/seeds/$name")
    "$1" -max_total_time=20 -max_len=4096 -timeout=5 "build/fuzz/corpus/$name" "${seeds[@]}" \
        >"build/fuzz/$name.log" 2>&1
}
fuzzers=()
for fuzzer in build/fuzz/tests/fuzz/fuzz_*; do
    [[ -x $fuzzer ]] && fuzzers+=("$fuzzer")
done
fuzz_wall=$SECONDS
children_cpu
fuzz_cpu=$cpu_seconds
for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
    batch=("${fuzzers[@]:first:jobs}")
    pids=()
    for fuzzer in "${batch[@]}"; do
        fuzz_one "$fuzzer" &
        pids+=($!)
    done
    for i in "${!batch[@]}"; do
        name=$(basename "${batch[i]}")
        echo "== fuzz: $name (20 s)"
        if wait "${pids[i]}"; then
            passed=$((passed + 1))
            tail -n 1 "build/fuzz/$name.log"
        else
            failed=$((failed + 1))
            status=1
            tail -n 40 "build/fuzz/$name.log"
        fi
    done
done
children_cpu
report_time "fuzzers" $((SECONDS - fuzz_wall)) $((cpu_seconds - fuzz_cpu))

summary
exit $status
