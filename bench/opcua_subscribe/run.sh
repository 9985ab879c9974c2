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
exec "$(dirname "$0")/../run_node_bench.sh" "$0" node-opcua "$@"
