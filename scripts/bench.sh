#!/usr/bin/env bash
# Runs every benchmark; each prints its ratio to the anchor it measures in
# the same run. The benchmarks are built optimised in build/ first, unless
# VENNIC_BUILD_DIR names a build that already holds them. Scratch data goes
# under ${VENNIC_BENCH_DIR:-/tmp} (the archive benchmark needs about 4 GiB
# there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VENNIC_BUILD_DIR:-build}
if [[ -z ${VENNIC_BUILD_DIR:-} ]]; then bash scripts/build.sh store_bench store_turn_bench store_read_bench agent_bench cluster_bench bench_homefs link_file_bench reconcile_bench reconcile_real_bench firewall_bench router_bench relay_bench static_bench; fi
scratch=${VENNIC_BENCH_DIR:-/tmp}
run() { echo "==> $*" >&2; "$@"; }
run "$build/bench/store/store_bench"
run "$build/bench/store/store_turn_bench"
run "$build/bench/store/store_read_bench"
run "$build/bench/agent/agent_bench"
run "$build/bench/cluster/cluster_bench"
run "$build/bench/homefs/bench_homefs" "$scratch"
run "$build/bench/link/link_file_bench" "$scratch"
run "$build/bench/node/reconcile_bench"
run "$build/bench/node/reconcile_real_bench"
run "$build/bench/nftables/firewall_bench"
run "$build/bench/node/router_bench"
run "$build/bench/node/relay_bench"
run "$build/bench/appctl/static_bench" "$scratch/static-bench"
