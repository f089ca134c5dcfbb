#!/usr/bin/env bash
# Magnet link to file list on the loopback (what the add dialog waits for after "Continue"):
# our core against aria2c's metadata-only fetch of the same links, as a ratio of medians.
# Usage: BUILD=build bench/add/run.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD:-../../build}
node magnet_bench.mjs "$build/velmora-headless" "${1:-3}"
