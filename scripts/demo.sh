#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the system's main job on a simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
root=$(mktemp -d "${TMPDIR:-/tmp}/xq-demo-XXXXXX")
export XQ_SYSTEM_ROOT=$root
runtime=$(./build/bin/xqsim where | awk '$1 == "runtime" {print $2}')
trap 'rm -rf "$root" "$runtime"' EXIT
./build/bin/xqsim init
./build/bin/xqsim demo
./scripts/asio_demo.sh
./scripts/mixer_demo.sh
./scripts/vdev_demo.sh
./scripts/panel_demo.sh
