#!/usr/bin/env bash
# Builds the library and its tests with g++ and with clang, warnings as
# errors, and runs every test; then cross-builds Quendal.dll and the tests for
# 32-bit Windows and runs them under wine (QUENDAL_WINDOWS=0 skips that part).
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

if [ "${QUENDAL_WINDOWS:-1}" != 0 ]; then
  dir=build-ci-win
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake"
  cmake --build "$dir" -j "$jobs"
  # A fresh wine prefix of this build's own, quiet, without the .NET and
  # HTML engines; its wineserver is stopped however the run ends.
  export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineboot -i >/dev/null 2>&1
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
fi
