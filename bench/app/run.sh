#!/usr/bin/env bash
# Start-up time and snapshot cost: the core through the headless host, then the window app under
# Xvfb through WebKitWebDriver (loopback only, 1,000 torrents).
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD:-../../build}
n=${VELMORA_BENCH_TORRENTS:-1000}
python3 snapshot_bench.py "$build/velmora-headless" "$n"
xvfb-run -a -s "-screen 0 1280x900x24" node gui_bench.mjs "$build/velmora-client-automation" "$build/velmora-headless" "$n"
