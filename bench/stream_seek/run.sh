#!/usr/bin/env bash
# Time for the stream server to deliver 256 KiB whose pieces are not on disk yet, while the torrent
# downloads from one seeder capped at 1 MiB/s (by default) on loopback: the file's opening at "play", then
# places 40-90 % in. With a libtorrent seeder and with aria2c (the player benchmark's seeder).
# At 1 MiB/s the bytes alone take 250 ms. STREAM_SEEK_RUNS sets the runs per seeder (5);
# STREAM_SEEK_READ_KIB reads more per place; STREAM_SEEK_TRACE=1 prints the wire events of each read (requests, blocks, cancels, rejects);
# STREAM_SEEK_RATE_KIB=8192 sets the seeders' cap; STREAM_SEEK_ABORT_FIRST=1 drops a first request at
# each place before its first byte and asks again, as WebKit's player does after a seek.
set -euo pipefail
BUILD=${BUILD:-build}
BENCH=$BUILD/bench/stream_seek/stream_seek_bench
[ -x "$BENCH" ] || cmake --build "$BUILD" --target stream_seek_bench
WORK=$(mktemp -d /tmp/velmora-stream-seek-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
for seeder in lt aria2; do
  mkdir -p "$WORK/$seeder"
  "$BENCH" "$WORK/$seeder" "${STREAM_SEEK_RUNS:-5}" "$seeder" 2>&1 | grep -v ' INFO '
done
