#!/usr/bin/env bash
# Shared by the Node benchmarks' run.sh: takes --telvane BIN (or builds the release server into
# build/release as ./run.sh does), installs the benchmark's pinned npm packages once, and runs its
# bench.mjs with the other arguments.
#
#   run_node_bench.sh RUN_SH MARKER_PACKAGE [--telvane BIN] [bench.mjs options]
set -euo pipefail
script=$1
marker=$2
shift 2
here=$(cd "$(dirname "$script")" && pwd)
top=$(cd "$here/../.." && pwd)

telvane=
args=()
while (($#)); do
    case $1 in
        --telvane) telvane=$2; shift 2 ;;
        -h | --help) sed -n '2,/^[^#]/{/^#/p}' "$script"; exit 0 ;;
        *) args+=("$1"); shift ;;
    esac
done

if [[ -z $telvane ]]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$top" -B "$top/build/release" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DTELVANE_BENCH=OFF >/dev/null
    cmake --build "$top/build/release" --target telvane -j 2
    telvane=$top/build/release/telvane
fi

if [[ ! -d $here/node_modules/$marker || $here/package-lock.json -nt $here/node_modules/.package-lock.json ]]; then
    (cd "$here" && npm ci --no-audit --no-fund)
fi

exec node "$here/bench.mjs" --telvane "$telvane" "${args[@]}"
