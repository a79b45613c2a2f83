#!/usr/bin/env bash
# The main job's ASIO step, in the system root that demo.sh made: installs and
# registers the drivers, stores a small buffer size and runs the command-line
# ASIO host against the device ASIO driver: its information, then a few
# seconds of streaming with a pattern on every output that must come back
# sample-exact on the inputs of a simulated XQ-Wren in loopback.
#
# Until the build has the device ASIO driver (XQ-Lark_XQ-Wren.dll), the test
# build's fake ASIO driver stands in for driver and device.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=./build/bin
seconds=${XQ_DEMO_SECONDS:-3}

step() { printf '\n== %s\n' "$*"; }

if [ -f "$bin/XQ-Lark_XQ-Wren.dll" ]; then
  driver="XQ-Lark & XQ-Wren"
  step "plug a simulated XQ-Wren, outputs looped back to its inputs (unplugged again at the end)"
  trap '"$bin/xqsim" unplug --all >/dev/null 2>&1 || true' EXIT
  "$bin/xqsim" plug wren --loopback
  step "install and register the drivers"
  "$bin/xqsim" install build
  step "store a buffer size of 64 samples"
  "$bin/xqsim" reg set 'HKCU\Software\Sevrin\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 64
else
  driver="XQ Fake ASIO"
  step "install the deliverables; the device ASIO driver is not built yet: register the test build's fake ASIO driver"
  "$bin/xqsim" install build
  "$bin/regsvr32" "$bin/xqfakeasio.dll"
  step "store a buffer size of 64 samples"
  "$bin/xqsim" reg set 'HKCU\Software\XQ Test\Fake ASIO' buffer_size REG_DWORD 64
fi

step "xq-asiotest list"
"$bin/xq-asiotest" list
step "xq-asiotest info --driver \"$driver\""
"$bin/xq-asiotest" info --driver "$driver"
if [ "$driver" = "XQ-Lark & XQ-Wren" ]; then
  echo "(info shows the latencies at the device's current rate, 44100 Hz; the run below sets 48000 Hz."
  echo " The device's fixed delays are a number of samples per rate, so at the same 64-sample buffer"
  echo " the driver reports other latencies there.)"
fi
step "xq-asiotest run --driver \"$driver\" --rate 48000 --seconds $seconds --pattern"
"$bin/xq-asiotest" run --driver "$driver" --rate 48000 --seconds "$seconds" --pattern
if [ "$driver" = "XQ-Lark & XQ-Wren" ]; then
  step "unplug the XQ-Wren (its stand-in ends with it)"
  "$bin/xqsim" unplug --all
  trap - EXIT
fi
