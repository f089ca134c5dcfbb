#!/usr/bin/env bash
# Memory during one big transfer (a download from a loopback seeder, then an upload of it to a
# loopback leecher): our core on each of libtorrent's disk back ends side by side with aria2c,
# transmission-daemon and qbittorrent-nox (installed by scripts/bootstrap --bench when missing).
# Peak resident size (file-backed and anonymous apart), the machine's used memory, speed and CPU;
# see memory_bench.py. Needs SIZE_MIB free three times over under BENCH_DIR (default /tmp).
#   BUILD=build bench/session/memory.sh [SIZE_MIB]     # default 4096
#   LIMIT_MIB=256     also our core inside a memory cgroup of that size (root; v1 or v2)
#   ONLY='velmora posix,aria2c'                       # only these rows
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build=$(cd "${BUILD:-$root/build}" && pwd)
"$root/scripts/bootstrap" --bench >/dev/null
exec python3 "$here/memory_bench.py" "$build" "${1:-4096}"
