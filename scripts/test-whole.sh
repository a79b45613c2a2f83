#!/usr/bin/env bash
# Runs every test program of a build whole (all its tests in one process), as
# a check beside CTest's one-test-per-process run: no test may depend on what
# an earlier test of its program left behind, nor fail because of it.
#   scripts/test-whole.sh [BUILD-DIR] [LABEL]   (default build; LABEL: only
#   the programs of that label, e.g. concurrency)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
label=${2:-}
list=$dir/bin/test-programs.txt
[ -f "$list" ] || { echo "test-whole: $list is missing: build $dir first"; exit 1; }
logs=$(cd "$dir" && pwd)/test-whole
rm -rf "$logs"
mkdir -p "$logs"
start=$SECONDS

# One program: its own output file; prints "ok NAME" or "FAILED NAME".
run_whole() {
  local exe=$1 name
  name=$(basename "$exe")
  # As CTest runs them: from the program folder, without a system root of the
  # caller, Qt programs headless.
  if (cd "$(dirname "$exe")" && env -u XQ_SYSTEM_ROOT QT_QPA_PLATFORM=offscreen timeout -k 10 900 "$exe" \
    >"$logs/$name.log" 2>&1); then
    echo "ok $name"
  else
    echo "FAILED $name"
  fi
}
export -f run_whole
export logs

awk -v l="$label" 'NF == 2 && (l == "" || $1 == l) {print $2}' "$list" |
  xargs -P "$(nproc)" -I{} bash -c 'run_whole "$1"' _ {} >"$logs/summary.txt"

total=$(wc -l <"$logs/summary.txt")
mapfile -t failed < <(sed -n 's/^FAILED //p' "$logs/summary.txt" | sort)
for name in "${failed[@]}"; do
  echo "== $name failed when run whole ($logs/$name.log):"
  grep -E '^\[  FAILED  \]|Failure|rror' "$logs/$name.log" | awk 'NR <= 40' | sed 's/^/  /' || true
  tail -5 "$logs/$name.log" | sed 's/^/  | /'
done
echo "test-whole: $((total - ${#failed[@]})) of $total test programs passed whole in $((SECONDS - start)) s"
[ "$total" -gt 0 ] || { echo "test-whole: no test program ran"; exit 1; }
((${#failed[@]} == 0))
