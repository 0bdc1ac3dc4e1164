#!/usr/bin/env bash
# Builds the library and its tests with g++ and with clang, warnings as
# errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

for compiler in g++ clang++; do
  dir=build-ci-${compiler%++}
  [ "$compiler" = g++ ] && dir=build-ci-gcc
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
