#!/usr/bin/env bash
# Builds optimised binaries and runs every benchmark; each prints its ratio
# to the anchor it measures in the same run. Scratch data goes under
# ${VENNIC_BENCH_DIR:-/tmp} (the archive benchmark needs about 4 GiB there).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
scratch=${VENNIC_BENCH_DIR:-/tmp}
run() { echo "==> $*" >&2; "$@"; }
run build/bench/store/store_bench
run build/bench/agent/agent_bench
run build/bench/cluster/cluster_bench
run build/bench/homefs/bench_homefs "$scratch"
