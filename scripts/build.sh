#!/usr/bin/env bash
# Installs what the build needs and builds optimised targets in build/: the three
# programs when no target is named, else the named ones (the benchmarks,
# say). VENNIC_JOBS sets how many compile jobs run at once (default: one per
# core).
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  bash scripts/install-deps.sh build
  targets=(vennic-node vennic-app vennic)
else
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${VENNIC_JOBS:-$(nproc)}" --target "${targets[@]}"
