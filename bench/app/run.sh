#!/usr/bin/env bash
# Start-up time and snapshot cost of the core (headless host, loopback only, 1,000 torrents).
set -euo pipefail
cd "$(dirname "$0")"
python3 snapshot_bench.py "${BUILD:-../../build}/velmora-headless" "${VELMORA_BENCH_TORRENTS:-1000}"
