#!/bin/sh
# Builds the libFuzzer targets with clang++-16 in build-fuzz and runs each on
# a copy of its seed corpus.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Without targets, every target in fuzz/ runs.
#
# New inputs that widen coverage go to build-fuzz/corpus/<target>, crashes to
# build-fuzz/crashes/<target>/; the committed seeds in fuzz/corpus stay as
# they are. Exits non-zero when any target found a crash.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift
# Default: every target, i.e. every fuzz/*.cpp but the replay driver.
all=$(cd "$root/fuzz" && ls *.cpp | sed -e '/^replay_main\.cpp$/d' -e 's/\.cpp$//')
targets=${*:-$all}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTANDEMLY_FUZZ=ON -DTANDEMLY_TESTS=OFF -DTANDEMLY_BENCH=OFF >/dev/null
for t in $targets; do
  ninja -C "$build" -j2 "fuzz_$t"
done

status=0
for t in $targets; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  cp -n "$root/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus"; then
    echo "== $t: crash, inputs in $crashes"
    status=1
  fi
done
exit $status
