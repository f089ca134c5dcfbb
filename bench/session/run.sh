#!/usr/bin/env bash
# Session benchmarks: listing cost with 1,000 torrents (against a naive full query), and a 1 GiB
# loopback download from one libtorrent seeder over TCP: our session against aria2c, run
# alternately, as a ratio of median MiB/s, with our process's peak memory.
# Usage: BUILD=build bench/session/run.sh [SIZE_MIB] [ROUNDS]
set -euo pipefail
B=${BUILD:-build}/bench/session
SIZE=${1:-1024}
ROUNDS=${2:-3}
work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
seed_pid=
cleanup() {
  if [ -n "$seed_pid" ]; then exec {SEED_IN}>&- 2>/dev/null || true; wait "$seed_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- listing, 1000 torrents"
"$B/velmora_bench_session_list" 1000 200

echo "-- download ${SIZE} MiB over loopback TCP, $ROUNDS rounds each"
mkfifo "$work/in" "$work/out"
"$B/velmora_bench_session_seed" "$work/seed" "$SIZE" <"$work/in" >"$work/out" &
seed_pid=$!
exec {SEED_IN}>"$work/in"
read -r ready port <"$work/out"
[ "$ready" = ready ] || { echo "seeder failed"; exit 1; }

ours=() theirs=() mem=""
for i in $(seq "$ROUNDS"); do
  rm -rf "$work/dl" "$work/sess"
  t0=$(date +%s.%N)
  line=$("$B/velmora_bench_session_download" "$work/seed/bench.torrent" "$work/dl" "$work/sess")
  t1=$(date +%s.%N)
  ours+=("$(echo "$SIZE / ($t1 - $t0)" | bc -l)")
  mem="$line"
  rm -rf "$work/dl"
  t0=$(date +%s.%N)
  aria2c --dir "$work/dl" --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
    --enable-peer-exchange=false --seed-time=0 --file-allocation=none --summary-interval=0 \
    --console-log-level=error --quiet=true "$work/seed/bench.torrent"
  t1=$(date +%s.%N)
  theirs+=("$(echo "$SIZE / ($t1 - $t0)" | bc -l)")
done
med() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(med "${ours[@]}")
m_theirs=$(med "${theirs[@]}")
printf 'ours MiB/s: %s\n' "$(printf '%.1f ' "${ours[@]}")"
printf 'aria2c MiB/s: %s\n' "$(printf '%.1f ' "${theirs[@]}")"
printf 'median ours %.1f MiB/s, aria2c %.1f MiB/s, ratio ours/aria2c %.2f (goal >= 1.0)\n' \
  "$m_ours" "$m_theirs" "$(echo "$m_ours / $m_theirs" | bc -l)"
echo "our last run: $mem"
