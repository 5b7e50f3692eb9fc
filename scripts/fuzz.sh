#!/bin/sh
# Builds every libFuzzer target (fuzz/) with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of its own, then runs each
# for a bounded time starting from its committed seed corpus. Any crash,
# leak, failed assertion, slow input (-timeout) or memory blow-up fails the
# script. The seed corpus is copied first, so new inputs never land in the
# tree.
#
#   scripts/fuzz.sh [target ...]        default: every target in fuzz/
#
# KETCTL_FUZZ_SECONDS   time per target (default 60)
# KETCTL_FUZZ_BUILD_DIR build directory (default build-fuzz)
# KETCTL_FUZZ_JOBS      build jobs, and targets fuzzed at once (default:
#                       the number of cores; each fuzzer is one thread)
set -eu
cd "$(dirname "$0")/.."

seconds=${KETCTL_FUZZ_SECONDS:-60}
build=${KETCTL_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${KETCTL_FUZZ_JOBS:-$(nproc)}

if [ "$#" -gt 0 ]; then
  targets="$*"
else
  targets=$(sed -n 's/^ketctl_fuzz(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKETCTL_FUZZ=ON -DKETCTL_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run_one TARGET: fuzzes it; its verdict (and on failure the evidence) goes
# to $work/TARGET.out, and $work/TARGET.failed marks a failure.
run_one() {
  t=$1
  corpus="$work/$t"
  mkdir -p "$corpus" "$work/artifacts-$t"
  if [ -d "fuzz/corpus/$t" ]; then cp fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true; fi
  log="$work/$t.log"
  # -timeout: one input may take at most 5 s (sanitised, on a busy machine);
  # -rss_limit_mb and -malloc_limit_mb: a few hundred MB is far beyond any
  # bound these parsers keep.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$work/artifacts-$t/" \
      "$corpus" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds} s" >"$work/$t.out"
  else
    {
      echo "fuzz $t: FAILED"
      tail -n 60 "$log"
      for a in "$work/artifacts-$t"/*; do
        [ -f "$a" ] && { echo "input ($a):"; od -A d -t x1 "$a" | head -n 20; }
      done
    } >"$work/$t.out"
    : >"$work/$t.failed"
  fi
}

# $jobs targets at a time, each for the same bounded time.
# shellcheck disable=SC2086 # one word per target name
set -- $targets
while [ "$#" -gt 0 ]; do
  batch=""
  n=0
  while [ "$#" -gt 0 ] && [ "$n" -lt "$jobs" ]; do
    run_one "$1" &
    batch="$batch $1"
    n=$((n + 1))
    shift
  done
  wait
  for t in $batch; do
    if [ -e "$work/$t.failed" ]; then cat "$work/$t.out" >&2; else cat "$work/$t.out"; fi
  done
done

failed=""
for t in $targets; do
  [ -e "$work/$t.failed" ] && failed="$failed $t"
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed" >&2
  exit 1
fi
