#!/usr/bin/env bash
# Builds the Windows configuration (mingw-w64 against the Windows headers it
# ships), lists the DLLs' exports, and runs the Windows-API tests under Wine in
# a fresh, headless prefix. Fails when a test fails; the tests named in
# tests/wine/known-differences.txt and tests/wine/unsorted.txt are run apart
# and only reported.
#   scripts/wine-test.sh [BUILD-DIR]        (default build-win64)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
dir=${1:-build-win64}
start=$SECONDS

# --- tools (Debian packages), only what is missing
install_missing() {
  local missing=() p sudo_cmd=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "wine-test: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
install_missing cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64 \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# --- build
echo "== Windows build (mingw-w64, $dir)"
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${XQ_WERROR:+"-DXQ_WERROR=$XQ_WERROR"} >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
grep -E 'Windows test programs|Linux-only' "$dir/configure.log" | sed 's/^-- /  /'
if ! cmake --build "$dir" -j "$(nproc)"; then
  echo "wine-test: the Windows build failed. Tests built for Windows use only platform/win32.h and the"
  echo "  test helpers; WCHAR is wchar_t there, so Windows strings are WSTR(\"...\") and xqt::wstring."
  exit 1
fi
echo "  built in $((SECONDS - start)) s"

# --- the deliverables: exports of those built (checked against their .def
# file: exactly its names, undecorated, with its ordinals), the pending ones
# tried apart
echo "== deliverables as Windows DLLs (exports by x86_64-w64-mingw32-objdump -p)"
list_exports() {  # "NAME @ORDINAL", one a line, in the name table's order
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ {base = $NF}
    /^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
    on && /^[ \t]*\[/ {i = $0; sub(/^[ \t]*\[ */, "", i); sub(/\].*/, "", i); print $NF " @" (i + base); next}
    {on = 0}'
}
def_exports() {  # the same from a .def file's EXPORTS section
  awk 'toupper($1) == "EXPORTS" {on = 1; next}
    on && NF && $1 !~ /^;/ {n = $1; sub(/=.*/, "", n); o = ""; for (k = 2; k <= NF; k++) if ($k ~ /^@[0-9]+$/) o = " " $k; print n o}' "$1"
}
show_exports() {
  local names
  names=$(list_exports "$1")
  echo "${names:-(no exports)}" | sed 's/^/    /'
}
bad_exports=0
check_exports() {  # DLL DEF
  [ "$2" != - ] || return 0
  if ! diff <(list_exports "$1" | LC_ALL=C sort) <(def_exports "$2" | LC_ALL=C sort) >"$dir/exports.diff"; then
    echo "wine-test: $(basename "$1") does not export exactly what ${2#"$src"/} names (< the DLL, > the .def):"
    sed 's/^/    /' "$dir/exports.diff"
    bad_exports=1
  fi
}
while read -r state target file def; do
  if [ "$state" = pending ]; then
    if cmake --build "$dir" --target "$target" >"$dir/pending-$target.log" 2>&1; then
      echo "  $file ($target): builds now, drop it from tests/wine/pending-deliverables.txt; exports:"
      show_exports "$dir/bin/$file"
    else
      echo "  $file ($target): does not build for Windows yet (tests/wine/pending-deliverables.txt); first errors:"
      grep -m5 'error:' "$dir/pending-$target.log" | sed "s|$src/||; s/^/    /"
    fi
    continue
  fi
  if [ "$def" != - ]; then
    echo "  $file ($target, exports as ${def#"$src"/} gives them):"
  else
    echo "  $file ($target):"
  fi
  show_exports "$dir/bin/$file"
  check_exports "$dir/bin/$file" "$def"
done <"$dir/bin/windows-deliverables.txt"
echo "  test libraries:"
for f in $(cd "$dir/bin" && ls *.dll 2>/dev/null); do
  awk -v f="$f" '$3 == f {found = 1} END {exit !found}' "$dir/bin/windows-deliverables.txt" && continue
  echo "  $f:"
  show_exports "$dir/bin/$f"
done
# The mixer ASIO driver is also the Overview's 32-bit driver: the same sources
# built with the 32-bit compiler (build and exports only; nothing runs there).
dir32=${dir%-win64}-win32
[ "$dir32" != "$dir" ] || dir32=$dir-win32
echo "== 32-bit xqvasiodriver.dll (i686 mingw-w64, $dir32)"
mkdir -p "$dir32"
cmake -S . -B "$dir32" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir32/configure.log" 2>&1 || { cat "$dir32/configure.log"; exit 1; }
cmake --build "$dir32" --target mixer_asio >"$dir32/build.log" 2>&1 || { grep -m10 -E 'error|warning' "$dir32/build.log"; exit 1; }
show_exports "$dir32/bin/xqvasiodriver.dll"
check_exports "$dir32/bin/xqvasiodriver.dll" "$src/mixer_asio/xqvasiodriver.def"
((bad_exports == 0)) || exit 1

# --- a fresh prefix, headless, torn down on every path
prefix=$(mktemp -d "${TMPDIR:-/tmp}/xq-wine-XXXXXX")
# No Mono or Gecko installer, and no debugger on a crash: the test just fails.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
xvfb_pid=
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# Tests that make windows need a display: a virtual one, only then.
if grep -q ' display$' "$dir/bin/windows-tests.txt"; then
  install_missing xvfb
  : >"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$dir/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$dir/xvfb.display" ] || { cat "$dir/xvfb.log"; echo "wine-test: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -1 "$dir/xvfb.display")"
  echo "  windows on the virtual display $DISPLAY (Xvfb)"
fi
echo "== Wine prefix ($("$wine" --version 2>/dev/null), $prefix)"
boot=$SECONDS
# A server that outlives each program, and the prefix's own services started
# now, with their output away from ours (they would hold CTest's pipes open).
boot_prefix() {
  "$wineserver" -p >/dev/null 2>&1 </dev/null
  "$wine" wineboot -i >"$dir/wineboot.log" 2>&1 </dev/null
}
# Making the prefix is set-up, not a test: one fresh try more when it fails, and it is said.
if ! boot_prefix; then
  echo "  wineboot failed; a fresh prefix once more:"
  cat "$dir/wineboot.log"
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix" && mkdir -p "$prefix"
  boot_prefix || { cat "$dir/wineboot.log"; exit 1; }
fi
echo "  ready in $((SECONDS - boot)) s"

# --- the tests, the listed ones apart
read_list() {  # the test names of a list file, one a line
  local name _
  while read -r name _; do
    [[ -z $name || $name == \#* ]] || echo "$name"
  done <"$1"
}
mapfile -t known < <(read_list "$src/tests/wine/known-differences.txt")
mapfile -t unsorted < <(read_list "$src/tests/wine/unsorted.txt")
apart=("${known[@]}" "${unsorted[@]}")
regex=""
for n in "${apart[@]}"; do regex+="${regex:+|}${n//./\\.}"; done
regex="^(${regex:-NO_LISTED_TEST})\$"

cd "$dir"
echo "== tests under Wine"
listed=$(ctest -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
for n in "${apart[@]}"; do
  grep -qxF "$n" <<<"$listed" || { echo "wine-test: tests/wine/ names $n, which is no test"; exit 1; }
done
# One after another: unlike the per-process system roots on Linux, the Wine
# prefix is one machine, and some tests use machine-wide names (COM classes).
run=$SECONDS
set +e
ctest --timeout 120 --output-on-failure -E "$regex" >"ctest-wine.log" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ]; then
  grep -A25 '\*\*\*Failed\|\*\*\*Timeout\|\*\*\*Exception' ctest-wine.log | awk 'NR <= 400' || true
fi
sed -n '/tests passed/,$p' ctest-wine.log
total=$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' ctest-wine.log)
failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' ctest-wine.log)
total=${total:-0}
failed=${failed:-0}
echo "  run in $((SECONDS - run)) s"

echo "== listed in tests/wine/ (run apart, reported only)"
set +e
# Informational: in parallel, with a short time-out (some of them hang under Wine).
ctest -j "$(nproc)" --timeout 30 -R "$regex" >"ctest-wine-apart.log" 2>&1
set -e
report() {
  local n
  for n in "$@"; do
    if grep -qE "Test +#[0-9]+: ${n//./\\.} \.+ +Passed" ctest-wine-apart.log; then
      echo "  $n: passes on this Wine now"
    else
      echo "  $n: fails"
    fi
  done
}
echo "  known to differ (documented Windows behaviour that Wine lacks):"
report "${known[@]}"
if ((${#unsorted[@]})); then
  echo "  not sorted yet (Wine or the test/layer; see tests/wine/unsorted.txt):"
  report "${unsorted[@]}"
fi
echo "== Wine step took $((SECONDS - start)) s (tests $((SECONDS - run)) s)"
echo "wine: $((total - failed)) passed, $failed failed, ${#apart[@]} skipped"
[ "$total" -gt 0 ] || { echo "wine-test: no test ran"; exit 1; }
exit $rc
