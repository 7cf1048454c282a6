#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (ASan + UBSan) in their own build
# directory and runs each one for a bounded time over its seed corpus.
#
#   fuzz/run.sh [seconds-per-target]      (default 60)
#
# Environment:
#   ZQ_FUZZ_BUILD     build directory (default: build-fuzz in the repository)
#   ZQ_FUZZ_PARALLEL  1 runs the three targets at the same time
#   ZQ_FUZZ_TARGETS   which targets to run (default: all three)
#   ZQ_FUZZ_UNIT_SECONDS  a unit slower than this is a failure (default 20,
#                     about a second without the sanitizers)
#   ZQ_FUZZ_KEEP_GOING  1 keeps fuzzing past crashes and slow units (fork
#                     mode), collecting every one of them; for long runs
# New corpus units go to $ZQ_FUZZ_BUILD/corpus/<target>, crashes and slow
# units to $ZQ_FUZZ_BUILD/artifacts/<target>/ (those of the run before are
# moved to artifacts.previous/).  Exits non-zero when a target
# finds a crash, a leak or a unit over the time limit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
unit_seconds=${ZQ_FUZZ_UNIT_SECONDS:-20}
build=${ZQ_FUZZ_BUILD:-$root/build-fuzz}
targets=${ZQ_FUZZ_TARGETS:-"fuzz_pattern fuzz_match fuzz_tables"}

# clang and the libFuzzer runtime (Debian: libclang-rt-14-dev).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
fuzzer_links() {
  command -v clang++ >/dev/null &&
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
      >"$probe/p.cpp" &&
    clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null
}
if ! fuzzer_links; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-14-dev
  fuzzer_links || { echo "fuzz/run.sh: clang cannot link libFuzzer programs" >&2; exit 2; }
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target $targets

max_len() {
  case $1 in
    fuzz_pattern) echo 256 ;;
    fuzz_match) echo 400 ;;
    *) echo 1024 ;;
  esac
}

keep_going=()
if [ "${ZQ_FUZZ_KEEP_GOING:-0}" = 1 ]; then
  keep_going=(-fork=1 -ignore_timeouts=1 -ignore_crashes=1 -ignore_ooms=1)
fi

run_one() {
  local t=$1 name=${1#fuzz_}
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout="$unit_seconds" -report_slow_units="$unit_seconds" \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "${keep_going[@]}" \
      "$build/corpus/$t" "$here/seeds/$name" >"$build/$t.log" 2>&1
}

# Units written by an earlier run are kept aside, not counted again.
if [ -d "$build/artifacts" ]; then
  rm -rf "$build/artifacts.previous"
  mv "$build/artifacts" "$build/artifacts.previous"
fi

status=0
if [ "${ZQ_FUZZ_PARALLEL:-0}" = 1 ]; then
  pids=()
  for t in $targets; do run_one "$t" & pids+=($!); done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || status=1; done
else
  for t in $targets; do run_one "$t" || status=1; done
fi

for t in $targets; do
  # plain runs end with "Done N runs in T second(s)", fork mode with
  # "#N: ... time: Ts" lines
  runs=$(grep -oE '^Done [0-9]+ runs|^#[0-9]+:' "$build/$t.log" | tail -1 | grep -oE '[0-9]+' || true)
  secs=$(grep -oE 'runs in [0-9]+ second|exiting: [0-9]+ time: [0-9]+s' "$build/$t.log" | tail -1 |
    grep -oE '[0-9]+( second|s$)' | grep -oE '[0-9]+' || true)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ALARM: working on the last Unit|fuzz_[a-z]+: ' "$build/$t.log"; then
    echo "$t: FAILED after ${runs:-?} runs, see $build/$t.log and $build/artifacts/$t/"
    grep -E 'ERROR|SUMMARY|ALARM|fuzz_[a-z]+: |Test unit written' "$build/$t.log" | head -5
    status=1
  else
    echo "$t: ${runs:-?} runs in ${secs:-?} s, no failure"
  fi
  for a in "$build/artifacts/$t"/*; do
    [ -e "$a" ] || continue
    echo "  artifact: $a"
    case $(basename "$a") in
      slow-unit-*) ;;
      *) status=1 ;;
    esac
  done
done
exit $status
