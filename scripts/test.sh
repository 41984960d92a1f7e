#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test; then
# builds the cluster, store, node and router tests under ThreadSanitizer and
# runs them, so that a data race fails the run; then builds everything with
# clang's thread-safety analysis, so that a guarded member touched without
# its lock fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${VENNIC_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVENNIC_WERROR=ON -DVENNIC_SANITIZE=ON -DVENNIC_BENCH=OFF
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The race checks: only the targets those tests need.
tsan=${VENNIC_TSAN_BUILD_DIR:-build-tsan}
tsan_tests=(cluster_test store_test store_records_test node_test node_link_test node_api_test)
cmake -S . -B "$tsan" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVENNIC_WERROR=ON -DVENNIC_TSAN=ON -DVENNIC_BENCH=OFF
cmake --build "$tsan" -j "$(nproc)" --target "${tsan_tests[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The race checker's shadow memory is faulted in page by page, and each
# copy-on-write fault flushes the TLB of every CPU the process has run on.
# On a virtual machine whose host is busy those flushes cost milliseconds,
# and a test spread over all sixteen CPUs ran ten times slower than on four,
# past the link's own time-outs. So each test runs on four CPUs of its own
# (slices wrap round where there are more tests than CPUs).
cpus=$(nproc)
slice=$((cpus < 4 ? cpus : 4))
pids=()
for i in "${!tsan_tests[@]}"; do
  first=$(((i * slice) % cpus))
  last=$((first + slice - 1 < cpus ? first + slice - 1 : cpus - 1))
  taskset -c "$first-$last" ctest --test-dir "$tsan" --output-on-failure \
    -R "^${tsan_tests[$i]}\$" >"$tsan/race-${tsan_tests[$i]}.log" 2>&1 &
  pids+=($!)
done
race_failed=0
for i in "${!tsan_tests[@]}"; do
  wait "${pids[$i]}" || race_failed=1
  cat "$tsan/race-${tsan_tests[$i]}.log"
done
if [ "$race_failed" != 0 ]; then
  echo "a test failed under ThreadSanitizer" >&2
  exit 1
fi

# The lock annotations (base/thread_annotations.h), checked by clang. Only
# built: the analysis is the compiler's, and the ASan run tested the code.
# At -O0 without debug information it stays a short step.
clang=${VENNIC_CLANG_BUILD_DIR:-build-clang}
cmake -S . -B "$clang" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
  -DVENNIC_WERROR=ON -DVENNIC_THREAD_SAFETY=ON -DVENNIC_BENCH=OFF
cmake --build "$clang" -j "$(nproc)"

# The Debian package, from a Release build in build/, installed into a clean
# Debian 13 root and purged again; then booted under systemd in such a root
# and run through a node's life. Each skips, saying why, where debootstrap,
# Debian's mirror or (for the boot) systemd-nspawn cannot be had.
# VENNIC_BUILD_DIR above names the test build, not the package's.
deb=$(env -u VENNIC_BUILD_DIR bash scripts/package.sh | tail -n 1)
bash scripts/package-test.sh "$deb"
bash scripts/boot-test.sh "$deb"
