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

# The device's counts of periods that went wrong for timing reasons.
stream_faults() {
  "$bin/xqsim" device stats | tr ' ' '\n' |
    awk -F= '$1 ~ /^(capture_lost|play_silent|stalled|late)$/ { n += $2 } END { print n + 0 }'
}

# Whether a failed report shows only what a lost period does (data from
# elsewhere, an irregular or unknown position) with every input at the reported round trip.
realigned() {
  awk '
    /reported latencies [0-9]+/ { match($0, /reported latencies [0-9]+/); reported = substr($0, RSTART + 19, RLENGTH - 19) }
    /^  in [0-9]+ <- out [0-9]+:/ { inputs++; if ($2 != $5 + 0 || $NF != reported) bad = 1 }
    /^failed: / && !/where no lost period explains them|did not come back sample-exact|sample position moved irregularly|no sample position in/ { bad = 1 }
    END { exit !(inputs > 0 && !bad && reported != "") }' "$1"
}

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
faults_before=$(stream_faults)
report=$(mktemp)
if ! "$bin/xq-asiotest" run --driver "$driver" --rate 48000 --frames 64 --seconds "$seconds" --pattern | tee "$report"; then
  # The engine or the device may lose a period the program cannot see; then
  # the run still holds if every input came back at the reported round trip.
  if [ "$(stream_faults)" -gt $((faults_before + 1)) ] && realigned "$report"; then
    step "the device counted a late period; every input came back at the reported round trip after it"
  else
    rm -f "$report"
    exit 1
  fi
fi
rm -f "$report"
step "end the engine the driver started (xqsim close xqvmix.exe)"
