#!/usr/bin/env bash
# The main job's virtual-device step, in the system root that demo.sh made:
# with an XQ-Wren plugged (a 1000 Hz tone on its inputs) and the package
# installed, the mixing engine runs; a Windows program plays a 440 Hz tone into
# "Mixing Driver 1 for XQ-Lark & XQ-Wren" while two others record from both
# virtual devices. The device's outputs carry the tone mixed with the inputs,
# both virtual devices record the broadcast mix (the inputs), and the printed
# levels show it. Every process it started is ended.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=./build/bin
out=./build/vdev-demo
seconds=${XQ_DEMO_SECONDS:-3}

step() { printf '\n== %s\n' "$*"; }

if [ ! -f "$bin/xqvmix.exe" ] || [ ! -f "$bin/XQ-Lark_XQ-Wren.dll" ] || [ ! -x "$bin/xq-vaudio" ]; then
  step "the virtual devices' road needs the mixing engine, the device driver and the virtual audio stand-in; this build lacks one: skipped"
  exit 0
fi

root=$("$bin/xqsim" where | awk '$1 == "root" {print $2}')
install="$root/drive_c/Program Files/Sevrin/XQ-Lark & XQ-Wren Mixing Driver"
ini="$root/drive_c/Users/${USER:-$(id -un)}/AppData/Roaming/Sevrin/XQ VIRTUAL MIXER.ini"
rm -rf "$out"
mkdir -p "$out" "$(dirname "$ini")"
[ -f "$ini" ] && cp "$ini" "$out/mixer-settings.before"
cleanup() {
  "$bin/xqsim" close xqvmix.exe >/dev/null 2>&1 || true
  "$bin/xqsim" unplug --all >/dev/null 2>&1 || true
  "$bin/xqsim" vdev stop >/dev/null 2>&1 || true
  # The mixer settings as they were, for the steps after this one.
  if [ -f "$out/mixer-settings.before" ]; then cp "$out/mixer-settings.before" "$ini"; else rm -f "$ini"; fi
}
trap cleanup EXIT

step "plug a simulated XQ-Wren with a 1000 Hz tone on its inputs, install the package (it starts the virtual devices)"
"$bin/xqsim" plug wren --signal sine:1000
"$bin/xqsim" install build >/dev/null
"$bin/xqsim" reg set 'HKCU\Software\Sevrin\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 256 >/dev/null
"$bin/xqsim" endpoints | grep 'Mixing Driver'

step "mixer settings: no ASIO effect, mic monitoring on, loopback off (the engine reads them at its start)"
printf '[Interface]\nExtEffect=false\nLoopback=false\nStereoOutput=true\nMonoStereo=true\nMicInputToHeadphone=true\n[Mixer]\nMixFader_IN1=64\nMixFader_IN2=64\nMixFader_Play=64\nMixFader_Rec=64\n' >"$ini"
sed 's/^/  /' "$ini"

step "start the mixing engine from its install folder (as the companion or the settings panel would)"
"$bin/xqsim" popups --clear >/dev/null
(cd "$install" && exec ./xqvmix.exe >/dev/null 2>&1) &
for _ in $(seq 1 300); do
  "$bin/xqsim" popups 2>/dev/null | grep -q 'Sound Engine started' && break
  sleep 0.1
done
"$bin/xqsim" popups | grep 'Sound Engine started'

step "record the device's outputs, and both virtual devices for $((seconds + 1)) s (xqsim vdev record 1|2)"
"$bin/xqsim" device record start "$PWD/$out/device-out.wav" >/dev/null
"$bin/xqsim" vdev record 1 "$out/mixing-driver-1.wav" --seconds $((seconds + 1)) &
rec1=$!
"$bin/xqsim" vdev record 2 "$out/mixing-driver-2.wav" --seconds $((seconds + 1)) &
rec2=$!
sleep 0.5

step "a Windows program plays a 440 Hz tone into Mixing Driver 1 for $seconds s (xqsim vdev play 1 --tone 440)"
"$bin/xqsim" vdev play 1 --tone 440 --seconds "$seconds"
wait "$rec1" "$rec2"
sleep 0.3
"$bin/xqsim" device record stop >/dev/null
"$bin/xqsim" vdev status | grep -E '^device|play state|rec state'

step "levels: the device's outputs 1 and 2 carry the program's tone and the inputs; both virtual devices record the inputs only (loopback off)"
python3 scripts/wav_tones.py "$out/device-out.wav" 1,2 440=present 1000=present
python3 scripts/wav_tones.py "$out/mixing-driver-1.wav" 1,2 1000=present 440=absent
python3 scripts/wav_tones.py "$out/mixing-driver-2.wav" 1,2 1000=present 440=absent

step "end the engine (xqsim close xqvmix.exe); the recordings stay in $out"
"$bin/xqsim" close xqvmix.exe
