#!/usr/bin/env bash
# Sparkplug B benchmark: the Telvane server at about 20,000 simulated leaves publishing to a local
# mosquitto, one subscriber decoding everything; prints delivery rates, end-to-end delays, the
# changes of a sample of leaves checked against OPC UA, and the CPU the publisher adds. With
# --outage-seconds N: the broker stopped for N seconds, then the backlog's drain rate, the live
# data's delay while it drains, and the server's CPU meanwhile (store and forward).
#
#   bench/sparkplug/run.sh [--telvane BIN] [bench.mjs options: --preset 20k --seconds 60
#                           --sample 200 --interval 1000 --outage-seconds 300]
#
# Without --telvane it builds the release server into build/release as ./run.sh does.
exec "$(dirname "$0")/../run_node_bench.sh" "$0" sparkplug-payload "$@"
