#!/usr/bin/env bash
# Configures and builds one configuration: build.sh [BUILD-DIR] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# XQ_WERROR=ON in the environment (as CI sets it) makes warnings errors.
cmake -S . -B "$dir" -G Ninja ${XQ_WERROR:+"-DXQ_WERROR=$XQ_WERROR"} "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
