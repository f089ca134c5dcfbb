#!/usr/bin/env bash
# Time for the stream server to deliver 256 KiB whose pieces are not on disk yet, while the torrent
# downloads from one seeder capped at 1 MiB/s (by default) on loopback: the file's opening at "play", then
# places 40-90 % in. With a libtorrent seeder and with aria2c (the player benchmark's seeder).
# At 1 MiB/s the bytes alone take 250 ms. STREAM_SEEK_RUNS sets the runs per seeder (5);
# STREAM_SEEK_READ_KIB reads more per place; STREAM_SEEK_TRACE=1 prints the wire events of each read (requests, blocks, cancels, rejects);
# STREAM_SEEK_RATE_KIB=8192 sets the seeders' cap; STREAM_SEEK_ABORT_FIRST=1 drops a first request at
# each place before its first byte and asks again, as WebKit's player does after a seek.
# STREAM_SEEK_LINK_KIB=4096 instead puts an uncapped aria2c behind a 4 MiB/s link (tc htb on lo for
# its port; needs root and the htb qdisc, removed at exit): a peer limited by its line, which sends
# smoothly and answers at once, where a rate limiter sends in bursts.
set -euo pipefail
BUILD=${BUILD:-build}
BENCH=$BUILD/bench/stream_seek/stream_seek_bench
[ -x "$BENCH" ] || cmake --build "$BUILD" --target stream_seek_bench
WORK=$(mktemp -d /tmp/velmora-stream-seek-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
seeders="lt aria2"
if [ -n "${STREAM_SEEK_LINK_KIB:-}" ]; then
  tc qdisc show dev lo | grep -q '^qdisc noqueue' || { echo "lo already has a qdisc; not touching it" >&2; exit 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  kbit=$((STREAM_SEEK_LINK_KIB * 8192 / 1000))
  tc qdisc add dev lo root handle 1: htb default 1 r2q 1000
  trap 'tc qdisc del dev lo root 2>/dev/null; rm -rf "$WORK"' EXIT
  tc class add dev lo parent 1: classid 1:1 htb rate 40gbit
  tc class add dev lo parent 1: classid 1:10 htb rate "${kbit}kbit" ceil "${kbit}kbit" burst 128k cburst 128k
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$port" 0xffff flowid 1:10
  export STREAM_SEEK_SEEDER_PORT=$port STREAM_SEEK_RATE_KIB=0
  seeders=aria2
fi
for seeder in $seeders; do
  mkdir -p "$WORK/$seeder"
  "$BENCH" "$WORK/$seeder" "${STREAM_SEEK_RUNS:-5}" "$seeder" 2>&1 | grep -v ' INFO '
done
