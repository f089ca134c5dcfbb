#!/usr/bin/env bash
# Many small torrents, side by side with transmission-daemon and qbittorrent-nox (installed by
# scripts/bootstrap --bench when missing): add all, pause all, start to all listed, idle CPU and
# memory. Loopback only. Takes a few minutes for 1,000 and about a quarter of an hour for 10,000.
#   BUILD=build bench/scale/run.sh [COUNT...]       # default: 1000 10000
#   IDLE_SECONDS=60                                 # length of the idle measurement
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build=${BUILD:-$root/build}
"$root/scripts/bootstrap" --bench >/dev/null
if [ $# -eq 0 ]; then set -- 1000 10000; fi
exec python3 "$here/scale_bench.py" "$build/velmora-headless" "$@"
