#!/usr/bin/env bash
# Sparkplug B benchmark: the Telvane server at about 20,000 simulated leaves publishing to a local
# mosquitto, one subscriber decoding everything; prints delivery rates, end-to-end delays, the
# changes of a sample of leaves checked against OPC UA, and the CPU the publisher adds.
#
#   bench/sparkplug/run.sh [--telvane BIN] [bench.mjs options: --preset 20k --seconds 60
#                           --sample 200 --interval 1000]
#
# Without --telvane it builds the release server into build/release as ./run.sh does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

telvane=
args=()
while (($#)); do
    case $1 in
        --telvane) telvane=$2; shift 2 ;;
        -h | --help) sed -n 2,9p "$0"; exit 0 ;;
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

# The pinned packages, installed once.
if [[ ! -d $here/node_modules/sparkplug-payload || $here/package-lock.json -nt $here/node_modules/.package-lock.json ]]; then
    (cd "$here" && npm ci --no-audit --no-fund)
fi

exec node "$here/bench.mjs" --telvane "$telvane" "${args[@]}"
