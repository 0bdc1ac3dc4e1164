#!/usr/bin/env bash
# The road of one event, shown on the real library: builds Quendal.so into
# build/, then runs it twice with the host toolkit in out/work.
#
#   run 1: both outputs give their start-up pulse (no retain file yet), IN_1
#          is forced to 40000 and then to 100, OUT_1 is 16#FFFF for 2 s and
#          back to 0; at the stop the edge detectors' M values are saved.
#   run 2: the saved M values are restored, so neither output pulses.
#
# Each run writes a trace (out/runN.vcd, for GTKWave) and a timing chart
# (out/runN.svg, for a browser).  Then the operator panel (scripts/panel.sh):
# in a terminal the service runs with its web page until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for cmd in cmake ninja g++ python3; do
  command -v "$cmd" >/dev/null 2>&1 || need+=("$cmd")
done
if [ ${#need[@]} -gt 0 ]; then
  pkgs=()
  for n in "${need[@]}"; do
    case "$n" in
      ninja) pkgs+=(ninja-build) ;;
      *) pkgs+=("$n") ;;
    esac
  done
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "demo: please install ${pkgs[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${pkgs[@]}"
fi

# The library alone; the tests need GoogleTest, which the demo does not.
options=()
if [ ! -f build/CMakeCache.txt ] && [ ! -f /usr/include/gtest/gtest.h ]; then
  options+=(-DQUENDAL_TESTS=OFF)
fi
cmake -S . -B build -G Ninja "${options[@]}" >/dev/null
cmake --build build --target Quendal quendal_collector

quendal=host/bin/quendal
lib=build/Quendal.so
id=0A1B
rm -rf out
mkdir -p out

echo
echo "== run 1: start-up pulse, then IN_1 forced from 40000 to 100"
"$quendal" run --lib "$lib" --period 20ms --plc-id "$id" \
  --watch OUT_1,OUT_2,IN_1,IDLE,F_TRIG0.M,F_TRIG1.M \
  --at 3s --force IN_1=40000 --at 4s --force IN_1=100 --seconds 7 \
  --workdir out/work --vcd out/run1.vcd --svg out/run1.svg

echo
echo "== the retained values saved at the stop"
"$quendal" retain show out/work/retain_buffer_file --lib "$lib" --plc-id "$id"

echo
echo "== run 2: the same directory, M restored: no start-up pulse"
"$quendal" run --lib "$lib" --period 20ms --plc-id "$id" \
  --watch OUT_1,OUT_2,IN_1,IDLE,F_TRIG0.M,F_TRIG1.M --seconds 3 \
  --workdir out/work --vcd out/run2.vcd --svg out/run2.svg

echo
echo "demo: charts out/run1.svg and out/run2.svg, traces out/run1.vcd and out/run2.vcd"

echo
echo "== the operator panel: the PLC live in a browser"
./scripts/panel.sh "$lib" "$id"
