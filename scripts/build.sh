#!/usr/bin/env bash
# Installs what is needed and builds optimised targets in build/: the three
# programs when no target is named, else the named ones (the benchmarks,
# say). VENNIC_JOBS sets how many compile jobs run at once (default: one per
# core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=(vennic-node vennic-app vennic); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${VENNIC_JOBS:-$(nproc)}" --target "${targets[@]}"
