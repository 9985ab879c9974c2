#!/usr/bin/env bash
# OPC UA subscription benchmark: the Telvane server at about 20,000 and 150,000 simulated leaves
# and a node-opcua server with 20,000 variables, one node-opcua client subscribed to all of them
# at 1000 ms for 60 s each. Prints the servers' CPU and resident memory side by side.
#
#   bench/opcua_subscribe/run.sh [--telvane BIN] [bench.mjs options: --sizes 20k,150k
#                                 --seconds 60 --items all|value --no-nodeopcua --json FILE
#                                 --security POLICY:MODE, e.g. Basic256Sha256:SignAndEncrypt]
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
        -h | --help) sed -n 2,8p "$0"; exit 0 ;;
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

# The pinned node-opcua packages, installed once.
if [[ ! -d $here/node_modules/node-opcua || $here/package-lock.json -nt $here/node_modules/.package-lock.json ]]; then
    (cd "$here" && npm ci --no-audit --no-fund)
fi

exec node "$here/bench.mjs" --telvane "$telvane" "${args[@]}"
