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
# KETCTL_FUZZ_JOBS      build jobs (default: the number of cores)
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

failed=""
for t in $targets; do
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
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds} s"
  else
    echo "fuzz $t: FAILED" >&2
    tail -n 60 "$log" >&2
    for a in "$work/artifacts-$t"/*; do
      [ -f "$a" ] && { echo "input ($a):" >&2; od -A d -t x1 "$a" | head -n 20 >&2; }
    done
    failed="$failed $t"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed" >&2
  exit 1
fi
