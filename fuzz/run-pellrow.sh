#!/usr/bin/env bash
# Builds the SOCKS5 reader fuzz targets with clang and runs each one for a bounded time, starting
# from its seed corpus under fuzz/corpus/. A crash, a leak or a sanitizer report fails the run
# and leaves the input that caused it in the work directory printed below.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${SKEIN_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${SKEIN_FUZZ_SECONDS:-20}
jobs=${SKEIN_JOBS:-$(nproc)}
readers=(methods userpass_request userpass_response request reply udp_datagram)

targets=()
for reader in "${readers[@]}"; do targets+=("pellrow_${reader}_fuzzer"); done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DSKEIN_BUILD_FUZZERS=ON \
  -DSKEIN_BUILD_TESTS=OFF -DSKEIN_BUILD_BENCH=OFF -DSKEIN_BUILD_CLIENT=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellrow-fuzz.XXXXXX")
echo "run-pellrow: work directory $work"
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "run-pellrow: $target for ${seconds}s"
  # New inputs go to the work corpus; the checked-in seeds are only read.
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$target-" "$work/$target" "$root/fuzz/corpus/$target" \
    2>"$work/$target.log" || {
    tail -n 40 "$work/$target.log"
    echo "run-pellrow: $target failed; see $work" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
done
rm -rf "$work"
