#!/usr/bin/env bash
# Builds the library and its tests with g++ and with clang, each as
# RelWithDebInfo and as Release, warnings as errors (QUENDAL_WERROR), and
# runs every test, the install and Debian package tests among them; runs
# the whole suite again in two sanitized builds, AddressSanitizer with
# UndefinedBehaviorSanitizer and ThreadSanitizer (QUENDAL_SANITIZE=0 skips
# them); then cross-builds Quendal.dll and the tests for 32-bit Windows and
# runs them under wine (QUENDAL_WINDOWS=0 skips that part).  Between them,
# the fuzz targets run for a bounded time each (scripts/fuzz.sh;
# QUENDAL_FUZZ=0 skips) and the benchmarks are built, not run (they are run
# by hand: docs/performance.md).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The operator page's chart (uPlot, from npm), which the service serves and
# its browser test loads; the OPC UA front-end's node-opcua, which the
# service runs on Node.js and its tests' client uses.
./scripts/web-deps.sh
# The Sparkplug B tests' independent decoder (sparkplug-payload, from npm).
./scripts/sparkplug-deps.sh
# The OPC UA front-end's node-opcua (npm).
./scripts/opcua-deps.sh

# Release (-O3) is built too: compilers warn differently there.  The
# service's tests (Python, against the library) run in the g++
# RelWithDebInfo build only; the install and package tests (tests/package)
# in the g++ Release build, configured for the prefix /usr as the Debian
# package is.
for build in gcc:g++:RelWithDebInfo clang:clang++:RelWithDebInfo \
             gcc-release:g++:Release clang-release:clang++:Release; do
  IFS=: read -r name cxx type <<<"$build"
  dir=build-ci-$name
  service=OFF package=OFF prefix=/usr/local
  [ "$name" = gcc ] && service=ON
  [ "$name" = gcc-release ] && package=ON prefix=/usr
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DQUENDAL_WERROR=ON \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX=$prefix \
        -DQUENDAL_SERVICE_TESTS=$service -DQUENDAL_PACKAGE_TESTS=$package
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done

if [ "${QUENDAL_SANITIZE:-1}" != 0 ]; then
  # The host toolkit's tests run the sanitized library inside the Python
  # interpreter, which needs the sanitizer's run-time preloaded.  Settings and
  # the reason for each are in docs/sanitizers.md.
  export UBSAN_OPTIONS="print_stacktrace=1"
  export TSAN_OPTIONS="second_deadlock_stack=1"
  for san in asan tsan; do
    case $san in
      asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
            host_env="LD_PRELOAD=$(g++ -print-file-name=libasan.so);ASAN_OPTIONS=detect_leaks=0" ;;
      tsan) flags="-fsanitize=thread"
            host_env="LD_PRELOAD=$(g++ -print-file-name=libtsan.so)" ;;
    esac
    dir=build-ci-$san
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_WERROR=ON \
          -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
          -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
          -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
          -DQUENDAL_HOST_TEST_ENV="$host_env" -DQUENDAL_SANITIZED=$san -DQUENDAL_SERVICE_TESTS=OFF
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
  done
fi

if [ "${QUENDAL_FUZZ:-1}" != 0 ]; then
  QUENDAL_FUZZ_DIR=build-ci-fuzz ./scripts/fuzz.sh
fi

dir=build-ci-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_WERROR=ON -DQUENDAL_BENCH=ON \
      -DQUENDAL_TESTS=OFF
cmake --build "$dir" -j "$jobs"

if [ "${QUENDAL_WINDOWS:-1}" != 0 ]; then
  dir=build-ci-win
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDAL_SERVICE_TESTS=OFF \
        -DQUENDAL_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake"
  cmake --build "$dir" -j "$jobs"
  # A fresh wine prefix of this build's own, quiet, without the .NET and
  # HTML engines; its wineserver is stopped however the run ends.
  export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineboot -i >/dev/null 2>&1
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
fi
