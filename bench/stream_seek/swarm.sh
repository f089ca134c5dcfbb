#!/usr/bin/env bash
# Stream reads (opening and seeks, 1.5 MiB each) from a swarm that looks like the internet, each
# seeder behind its own shaped link (see swarm_bench.cpp): one-4M, three-1-4-16M, four-one-stalls,
# one-8M-150ms; name cases as arguments to run only those. Needs root and an empty qdisc on lo:
# the htb root, classes 1:11-1:14 and their filters are made here and removed at exit.
# STREAM_SWARM_RUNS (2) and STREAM_SWARM_SEEKS (5) set the runs per case and seeks per run.
set -euo pipefail
BUILD=${BUILD:-build}
BENCH=$BUILD/bench/stream_seek/stream_swarm_bench
[ -x "$BENCH" ] || { echo "build $BENCH first (flock /tmp/velmora-build.lock cmake --build $BUILD --target stream_swarm_bench)" >&2; exit 1; }
tc qdisc show dev lo | grep -q '^qdisc noqueue' || { echo "lo already has a qdisc; not touching it" >&2; exit 1; }
WORK=$(mktemp -d /tmp/velmora-stream-swarm-XXXXXX)
tc qdisc add dev lo root handle 1: htb default 1 r2q 1000
trap 'tc qdisc del dev lo root 2>/dev/null; rm -rf "$WORK"' EXIT
tc class add dev lo parent 1: classid 1:1 htb rate 40gbit quantum 60000
for i in 11 12 13 14; do
  tc class add dev lo parent 1: classid 1:$i htb rate 40gbit quantum 60000
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip src 127.0.0.$i/32 flowid 1:$i
done
"$BENCH" "$WORK" "$@" 2>&1 | grep -v ' INFO '
