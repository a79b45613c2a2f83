#!/usr/bin/env bash
# The device road beside JACK2's dummy backend, for the same duration, idle and
# with stress-ng on every core: xq-asiotest streaming an XQ-Wren (stand-in, in
# loopback) through the device ASIO driver at 48000 Hz / 64 frames, then
# `jackd -d dummy -r 48000 -p 64` with our pass-through client. Prints both
# sets of figures (interval and deviation from the period, lost blocks, CPU)
# and their ratios. It measures; it asserts nothing.
#
#   tools/bench_vs_jack.sh [--seconds N] [--pairs N] [--loads "idle stress"] [--build DIR]
#   (60 s, 1 pair per load). Each run also gives the CPU time the hypervisor took
#   from this machine meanwhile (steal), which neither side can win back.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
pairs=1
build=build
loads="idle stress"
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --loads) loads=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--pairs N] [--loads \"idle stress\"] [--build DIR]" >&2; exit 2 ;;
  esac
done
for load in $loads; do
  case "$load" in idle | stress) ;; *) echo "bench_vs_jack: a load is idle or stress, not $load" >&2; exit 2 ;; esac
done

# What the comparison needs, installed only when missing.
missing=()
for p in jackd2 libjack-jackd2-dev stress-ng python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "bench_vs_jack: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The pass-through client is built where libjack is found: configure again to find it.
./scripts/build.sh "$build" >/dev/null
bin=$build/bin
[ -x "$bin/xq-jackpassthrough" ] || { echo "bench_vs_jack: xq-jackpassthrough was not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/xq-vs-jack-XXXXXX")
jackd_pid=""
stress_pid=""
cleanup() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null || true
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null || true
  XQ_SYSTEM_ROOT=$work/root "$bin/xqsim" unplug --all >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A system root of our own with a looped-back XQ-Wren and the drivers installed.
export XQ_SYSTEM_ROOT=$work/root
"$bin/xqsim" init >/dev/null
"$bin/xqsim" plug wren --loopback >/dev/null
"$bin/xqsim" install "$build" >/dev/null
"$bin/xqsim" reg set 'HKCU\Software\Sevrin\XQ-Lark & XQ-Wren' buffer_size REG_DWORD 64 >/dev/null

stat_of() { "$bin/xqsim" device stats | tr ' ' '\n' | sed -n "s/^$1=//p"; }
# CPU time stolen by the hypervisor from all of this machine's CPUs, in ms.
steal_ms() { awk -v hz="$(getconf CLK_TCK)" '/^cpu /{print $9 * 1000 / hz}' /proc/stat; }
# Runs a command and writes the steal time it saw to FILE.
with_steal() {
  local file=$1 before
  shift
  before=$(steal_ms)
  "$@"
  awk -v a="$(steal_ms)" -v b="$before" 'BEGIN { print a - b }' >"$file"
}

# One run of the device road: the host's figures, the blocks the device lost, the host's CPU.
run_ours() {
  local out=$1 lost0 silent0 lost1 silent1
  lost0=$(stat_of capture_lost); silent0=$(stat_of play_silent)
  "$bin/xq-asiotest" run --driver "XQ-Lark & XQ-Wren" --rate 48000 --frames 64 --seconds "$seconds" --pattern \
    --json >"$out.json" 2>"$out.log" &
  local pid=$!
  wait "$pid" || true
  lost1=$(stat_of capture_lost); silent1=$(stat_of play_silent)
  echo "{\"capture_lost\": $((lost1 - lost0)), \"play_silent\": $((silent1 - silent0))}" >"$out.lost.json"
}

# One run of JACK2's dummy backend with our pass-through client.
run_jack() {
  local out=$1
  jackd -d dummy -r 48000 -p 64 >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  local tries=0
  until "$bin/xq-jackpassthrough" --seconds "$seconds" >"$out.json" 2>"$work/client.log"; do
    tries=$((tries + 1))
    if ((tries > 50)) || ! kill -0 "$jackd_pid" 2>/dev/null; then
      echo "bench_vs_jack: the JACK server did not come up:" >&2
      cat "$work/jackd.log" "$work/client.log" >&2
      exit 1
    fi
    sleep 0.2
  done
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  jackd_pid=""
}

cores=$(nproc)
for load in $loads; do
  if [ "$load" = stress ]; then
    stress-ng --cpu "$cores" --timeout 0 >/dev/null 2>&1 &
    stress_pid=$!
    sleep 2
  fi
  for ((n = 1; n <= pairs; n++)); do
    with_steal "$work/$load-$n-ours.steal" run_ours "$work/$load-$n-ours"
    with_steal "$work/$load-$n-jack.steal" run_jack "$work/$load-$n-jack"
  done
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
done

python3 - "$work" "$pairs" "$seconds" "$cores" "$loads" <<'PY'
import json, sys
work, pairs, seconds, cores, loads = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].split()
def steal(path):
    try:
        with open(path) as f:
            return float(f.read())
    except (OSError, ValueError):
        return float("nan")
def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
def us(ms):
    return ms * 1000.0 if isinstance(ms, (int, float)) else float("nan")
def ratio(a, b):
    return a / b if b else float("nan")
print(f"device road (xq-asiotest, XQ-Wren stand-in in loopback) vs JACK2 dummy backend + pass-through client,"
      f" 48000 Hz / 64 frames, {seconds} s per run, stress-ng --cpu {cores} when loaded")
print("(us; lost: ours as the host saw it, periods missed / output blocks lost in the loopback pattern,"
      " and as the device counted it, capture blocks lost / periods played as silence, its first and last"
      " periods included; jackd2 xruns)")
print(f"{'run':<10} {'':<5} {'min':>8} {'dev median':>11} {'dev p99':>9} {'dev max':>9} {'lost':>9} {'device':>9}"
      f" {'steal ms':>9}")
for load_name in loads:
    for n in range(1, pairs + 1):
        ours = load(f"{work}/{load_name}-{n}-ours.json") or {}
        lost = load(f"{work}/{load_name}-{n}-ours.lost.json") or {}
        jack = load(f"{work}/{load_name}-{n}-jack.json") or {}
        rows = []
        pattern_lost = max((c.get("lost_blocks", 0) for c in (ours.get("pattern") or {}).get("channels", [])),
                           default=0)
        for name, r, lost_blocks, device in (
                ("ours", ours, f"{ours.get('missed_periods', 0)}/{pattern_lost}",
                 f"{lost.get('capture_lost', 0)}/{lost.get('play_silent', 0)}"),
                ("jackd2", jack, jack.get("xruns", float("nan")), "")):
            iv, dev = r.get("interval_ms", {}), r.get("deviation_ms", {})
            rows.append((us(iv.get("min")), us(dev.get("median")), us(dev.get("p99")), us(dev.get("max"))))
            stolen = steal(f"{work}/{load_name}-{n}-{'ours' if name == 'ours' else 'jack'}.steal")
            print(f"{load_name + ' ' + str(n):<10} {name:<6} {rows[-1][0]:8.1f} {rows[-1][1]:11.1f} {rows[-1][2]:9.1f}"
                  f" {rows[-1][3]:9.1f} {lost_blocks:>9} {device:>9} {stolen:9.0f}")
        o, j = rows
        print(f"{'':<10} {'ratio':<6} {'':>8} {ratio(o[1], j[1]):11.2f} {ratio(o[2], j[2]):9.2f} {ratio(o[3], j[3]):9.2f}")
        errors = ours.get("errors") or ([ours["error"]] if ours.get("error") else [])
        if errors:
            print(f"{'':<10} ours reported {len(errors)} errors, the first: {errors[0]}")
        if "cpu_us_per_period" in jack:
            print(f"{'':<10} jack client CPU {jack['cpu_us_per_period']:.1f} us/period")
PY
echo "(CPU per period of every thread of our host: build/bin/xq-asiostreambench)"
