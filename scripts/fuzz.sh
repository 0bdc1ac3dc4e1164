#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-
# behaviour sanitizers) in a build directory of their own and runs each for a
# bounded time, the targets side by side; fails when any of them finds a
# crash, a leak, a hang or a broken check.  Each run starts from the seeds
# that fuzz_seeds writes, plus the corpus kept from earlier runs in the same
# build directory.
#   QUENDAL_FUZZ_SECONDS  seconds per target (default 60)
#   QUENDAL_FUZZ_DIR      build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QUENDAL_FUZZ_SECONDS:-60}
dir=${QUENDAL_FUZZ_DIR:-build-fuzz}
targets=(retain log)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_WERROR=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQUENDAL_FUZZ=ON -DQUENDAL_TESTS=OFF
cmake --build "$dir" --target fuzz_seeds "${targets[@]/#/fuzz_}"

bin="$PWD/$dir/tests/fuzz"
work="$PWD/$dir/fuzz-run"
rm -rf "$work/seeds" "$work/artifacts"
mkdir -p "$work/artifacts"
"$bin/fuzz_seeds" "$work/seeds"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus-$t"
  # The retain target makes its own working directory under TMPDIR.
  TMPDIR="$work" "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
      "$work/corpus-$t" "$work/seeds/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: no failure in ${seconds} s"
  else
    status=1
    echo "fuzz_$t: FAILED (input kept under $work/artifacts/)"
  fi
  grep -E '^(stat::|Done |#[0-9]+ +DONE)' "$work/$t.log" || true
  [ $status = 0 ] || tail -n 60 "$work/$t.log"
done
exit $status
