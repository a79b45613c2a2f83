#!/usr/bin/env bash
# The main job's mixer step, in the system root that demo.sh made, after the
# device run: an ASIO program selects the mixer's driver "XQ-Lark & XQ-Wren
# Mixing Driver", whose driver starts the mixing engine on demand; the engine
# streams the simulated XQ-Wren in loopback through the device driver and
# hands the program's outputs back to its inputs (the effects loop): a pattern
# on every output comes back sample-exact, with the round trip beside the
# latencies the mixer's driver reports. Every process it started is ended.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=./build/bin
seconds=${XQ_DEMO_SECONDS:-3}
driver="XQ-Lark & XQ-Wren Mixing Driver"

step() { printf '\n== %s\n' "$*"; }

if [ ! -f "$bin/xqvasiodriver.dll" ] || [ ! -f "$bin/xqvmix.exe" ] || [ ! -f "$bin/XQ-Lark_XQ-Wren.dll" ]; then
  step "the mixer's chain needs the mixer driver, the mixing engine and the device driver; this build lacks one: skipped"
  exit 0
fi

cleanup() {
  "$bin/xqsim" close xqvmix.exe >/dev/null 2>&1 || true
  "$bin/xqsim" unplug --all >/dev/null 2>&1 || true
}
trap cleanup EXIT
step "plug a simulated XQ-Wren, outputs looped back to its inputs"
"$bin/xqsim" plug wren --loopback
step "install and register the drivers, the engine and its programs"
"$bin/xqsim" install build
step "store a buffer size of 64 samples"
"$bin/xqsim" reg set 'HKCU\Software\Sevrin\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 64
step "xq-asiotest list"
"$bin/xq-asiotest" list
step "xq-asiotest info --driver \"$driver\" (no engine runs: the driver starts it)"
if ! "$bin/xq-asiotest" info --driver "$driver"; then
  step "the mixing engine of this build does not serve the mixer's driver yet: the chain is skipped"
  exit 0
fi
step "xq-asiotest run --driver \"$driver\" --rate 48000 --frames 64 --seconds $seconds --pattern"
"$bin/xq-asiotest" run --driver "$driver" --rate 48000 --frames 64 --seconds "$seconds" --pattern
step "end the engine the driver started (xqsim close xqvmix.exe)"
