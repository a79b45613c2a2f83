#!/usr/bin/env bash
# The main job's settings-panel step, in the system root that demo.sh made:
# with an XQ-Wren plugged (firmware 1.05) and the package installed, the real
# settings panel (offscreen) starts the mixing engine, reads the device back
# and shows each of its pages; xq-panelshot saves one PNG per page into
# build/panel-screenshots/ (home, settings, mixer, no-device and the XQ-Lark
# adaptation of the settings page).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=./build/bin
out=./build/panel-screenshots

step() { printf '\n== %s\n' "$*"; }

if [ ! -x "$bin/xq-panelshot" ]; then
  step "the settings panel is not built (Qt 5 missing): no panel screenshots"
  exit 0
fi
if [ ! -f "$bin/xqvmix.exe" ] || ! grep -qa 'P.i.p.e.O.f.S.e.t.t.i.n.g.s.P.a.n.e.l' "$bin/xqvmix.exe"; then
  step "the mixing engine does not serve the settings panel yet: no panel screenshots (the tests take them against a stand-in engine)"
  exit 0
fi

step "plug a simulated XQ-Wren with firmware 1.05 and install the package"
trap '"$bin/xqsim" close xqvmix.exe >/dev/null 2>&1 || true; "$bin/xqsim" unplug --all >/dev/null 2>&1 || true' EXIT
"$bin/xqsim" plug wren --fw 1.05
"$bin/xqsim" install build >/dev/null
"$bin/xqsim" reg set 'HKCU\Software\Sevrin\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 256 >/dev/null

step "xq-panelshot $out (the panel starts the engine, connects 3 s later and reads the device)"
rm -rf "$out"
"$bin/xq-panelshot" "$out" 2>/dev/null  # it answers the wake-up hint itself
step "stop the engine and unplug the XQ-Wren"
"$bin/xqsim" close xqvmix.exe || true
"$bin/xqsim" unplug --all
trap - EXIT
