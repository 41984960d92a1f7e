#!/usr/bin/env bash
# Builds the frame fuzz target with clang's libFuzzer and runs it for a
# bounded time. Exit 77 (skipped) when clang or its fuzzer runtime is missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$(mktemp -d)}
seconds=${FUZZ_SECONDS:-30}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "skipped: clang++ is not installed"
  exit 77
fi
mkdir -p "$out/corpus"
if ! "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src" \
    "$src/cluster/fuzz/frame_fuzz.cc" "$src/cluster/frame.cc" "$src/cluster/session.cc" \
    "$src/cluster/conn.cc" "$src/cluster/socket.cc" \
    "$src/base/error.cc" "$src/base/fd.cc" "$src/base/log.cc" "$src/base/duration.cc" "$src/base/quote.cc" \
    -lfmt -lssl -lcrypto -licuuc -lpthread -o "$out/frame_fuzz" 2> "$out/build.log"; then
  if grep -q "libclang_rt.fuzzer\|cannot find -l" "$out/build.log"; then
    echo "skipped: the libFuzzer runtime is missing"; cat "$out/build.log"; exit 77
  fi
  cat "$out/build.log"
  exit 1
fi
# Seeds: a ping, a window update opening a stream, a data frame on it.
printf '\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07' > "$out/corpus/ping"
printf '\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x03abc' > "$out/corpus/open-and-data"
ASAN_OPTIONS=detect_leaks=1 "$out/frame_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus"
