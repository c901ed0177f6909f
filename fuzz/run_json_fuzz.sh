#!/usr/bin/env bash
# Fuzzes the report JSON reader for a bounded time (default 60 s) with
# AddressSanitizer and UndefinedBehaviorSanitizer. Crashing inputs are copied
# into fuzz/regressions/, which the engine tests replay on every run.
#   fuzz/run_json_fuzz.sh [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
seconds="${1:-60}"
build="$root/build/fuzz"
cxx="${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEV_BUILD_PYTHON=OFF -DQEV_BUILD_TESTS=OFF -DQEV_SANITIZE=ON -DQEV_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target json_read_fuzz

corpus="$build/corpus"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts" "$here/regressions"
status=0
"$build/json_read_fuzz" "$corpus" "$here/seeds" "$here/regressions" \
  -max_total_time="$seconds" -max_len=65536 -dict="$here/json.dict" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 || status=$?

found=0
for f in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
  [ -e "$f" ] || continue
  cp "$f" "$here/regressions/$(basename "$f")"
  found=1
done
if [ "$found" = 1 ]; then
  echo "fuzzer found failing inputs; copied to fuzz/regressions/" >&2
  exit 1
fi
exit "$status"
