#!/usr/bin/env bash
# Builds the Windows configuration (mingw-w64 against the Windows headers it
# ships), lists the DLLs' exports, and runs the Windows-API tests under Wine in
# a fresh, headless prefix. Fails when a test fails; the tests named in
# tests/wine/known-differences.txt are run apart and only reported.
#   scripts/wine-test.sh [BUILD-DIR]        (default build-win64)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
dir=${1:-build-win64}
start=$SECONDS

# --- tools (Debian packages), only what is missing
packages=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64)
[ "${XQ_WINE_DISPLAY:-0}" = 1 ] && packages+=(xvfb)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "wine-test: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# --- build
echo "== Windows build (mingw-w64, $dir)"
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
grep -E 'Windows test programs|Linux-only' "$dir/configure.log" | sed 's/^-- /  /'
if ! cmake --build "$dir" -j "$(nproc)"; then
  echo "wine-test: the Windows build failed. Tests built for Windows use only platform/win32.h and the"
  echo "  test helpers; WCHAR is wchar_t there, so Windows strings are WSTR(\"...\") and xqt::wstring."
  exit 1
fi
echo "  built in $((SECONDS - start)) s"

# --- exports of the DLLs: every deliverable, and the test libraries
echo "== DLL exports (x86_64-w64-mingw32-objdump -p)"
list_exports() {
  local names
  names=$(x86_64-w64-mingw32-objdump -p "$1" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print "    " $NF; next} {on = 0}')
  echo "${names:-    (no exports)}"
}
deliverables=$(grep -v '^$' "$dir/bin/deliverables.txt" || true)
[ -n "$deliverables" ] || echo "  no deliverables yet"
for f in $deliverables $(cd "$dir/bin" && ls XqMod*.dll 2>/dev/null); do
  [[ $f == *.dll ]] || continue
  echo "  $f:"
  list_exports "$dir/bin/$f"
done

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
if [ "${XQ_WINE_DISPLAY:-0}" = 1 ]; then
  Xvfb :97 -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:97
fi
echo "== Wine prefix ($("$wine" --version 2>/dev/null), $prefix)"
boot=$SECONDS
# A server that outlives each program, and the prefix's own services started
# now, with their output away from ours (they would hold CTest's pipes open).
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot -i >"$dir/wineboot.log" 2>&1 </dev/null || { cat "$dir/wineboot.log"; exit 1; }
echo "  ready in $((SECONDS - boot)) s"

# --- the tests: known differences apart
known=()
while read -r name _; do
  [[ -z $name || $name == \#* ]] && continue
  known+=("$name")
done <"$src/tests/wine/known-differences.txt"
regex=""
for n in "${known[@]}"; do regex+="${regex:+|}${n//./\\.}"; done
regex="^(${regex:-NO_KNOWN_DIFFERENCE})\$"

cd "$dir"
echo "== tests under Wine"
listed=$(ctest -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
for n in "${known[@]}"; do
  grep -qxF "$n" <<<"$listed" || { echo "wine-test: tests/wine/known-differences.txt names $n, which is no test"; exit 1; }
done
run=$SECONDS
set +e
ctest -j "$(nproc)" --timeout 120 --output-on-failure -E "$regex" >"ctest-wine.log" 2>&1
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

echo "== known to differ on Wine (run apart, reported only)"
set +e
ctest -j "$(nproc)" --timeout 120 -R "$regex" >"ctest-wine-known.log" 2>&1
set -e
for n in "${known[@]}"; do
  if grep -qE "Test +#[0-9]+: ${n//./\\.} \.+ +Passed" ctest-wine-known.log; then
    echo "  $n: passes on this Wine now (drop it from the list)"
  else
    echo "  $n: differs, as listed"
  fi
done
echo "== Wine step took $((SECONDS - start)) s (tests $((SECONDS - run)) s)"
echo "wine: $((total - failed)) passed, $failed failed, ${#known[@]} skipped"
[ "$total" -gt 0 ] || { echo "wine-test: no test ran"; exit 1; }
exit $rc
