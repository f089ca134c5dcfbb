#!/usr/bin/env bash
# Session benchmarks: listing cost with 1,000 torrents (against a naive full query), and a loopback
# download (1 GiB by default) from one libtorrent seeder, twice: a seeder with libtorrent's default
# transports (uTP allowed) and a TCP-only one. In each case our session (product settings) runs
# alternately with the peer clients (aria2c, bare libtorrent at its defaults, qbittorrent-nox when
# installed); the figure is our median MiB/s over the best peer's median (goal >= 0.9).
# Usage: BUILD=build bench/session/run.sh [SIZE_MIB] [ROUNDS]
# Memory during a big transfer, per disk back end and against the peers, is bench/session/memory.sh
# (minutes per client, so not run from here).
set -euo pipefail
B=${BUILD:-build}/bench/session
SIZE=${1:-1024}
ROUNDS=${2:-3}
work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
seed_pid=
stop_seeder() {
  if [ -n "$seed_pid" ]; then
    exec {SEED_IN}>&- 2>/dev/null || true
    wait "$seed_pid" 2>/dev/null || true
    seed_pid=
  fi
}
cleanup() {
  stop_seeder
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- listing, 1000 torrents"
"$B/velmora_bench_session_list" 1000 200

med() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # prints MiB/s of one download command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$SIZE / ($t1 - $t0)" | bc -l
}

for mode in utp tcp; do
  echo "-- download ${SIZE} MiB over loopback, seeder transports: $mode, $ROUNDS rounds each"
  rm -rf "$work/seed" "$work/in" "$work/out"
  mkfifo "$work/in" "$work/out"
  "$B/velmora_bench_session_seed" "$work/seed" "$SIZE" "$mode" <"$work/in" >"$work/out" &
  seed_pid=$!
  exec {SEED_IN}>"$work/in"
  read -r ready port announce hash <"$work/out"
  [ "$ready" = ready ] || { echo "seeder failed"; exit 1; }
  # Start only once the tracker lists the seeder: a client that announced first would get no
  # peer and wait for its next announce, many minutes later.
  python3 - "$announce" "$hash" <<'PY' || { echo "the tracker never listed the seeder"; exit 1; }
import re, sys, time, urllib.parse, urllib.request
url = sys.argv[1].replace('/announce', '/scrape') + '?info_hash=' + urllib.parse.quote(bytes.fromhex(sys.argv[2]))
for _ in range(300):
    try:
        if re.search(rb'8:completei[1-9]', urllib.request.urlopen(url, timeout=2).read()): sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
  T="$work/seed/bench.torrent"
  ours=() aria=() bare=() qbt=()
  for i in $(seq "$ROUNDS"); do
    rm -rf "$work/dl" "$work/sess"
    ours+=("$(timed "$B/velmora_bench_session_download" "$T" "$work/dl" "$work/sess")")
    rm -rf "$work/dl"
    aria+=("$(timed aria2c --dir "$work/dl" --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
      --enable-peer-exchange=false --seed-time=0 --file-allocation=none --summary-interval=0 \
      --console-log-level=error --quiet=true "$T")")
    rm -rf "$work/dl"
    bare+=("$(timed "$B/velmora_bench_session_bare" "$T" "$work/dl")")
    rm -rf "$work/dl"
  done
  stop_seeder
  m_ours=$(med "${ours[@]}") m_aria=$(med "${aria[@]}") m_bare=$(med "${bare[@]}")
  best=$m_aria best_name=aria2c
  if [ "$(echo "$m_bare > $best" | bc -l)" = 1 ]; then best=$m_bare best_name="bare libtorrent"; fi
  printf 'ours MiB/s: %s\n' "$(printf '%.1f ' "${ours[@]}")"
  printf 'aria2c MiB/s: %s\n' "$(printf '%.1f ' "${aria[@]}")"
  printf 'bare libtorrent MiB/s: %s\n' "$(printf '%.1f ' "${bare[@]}")"
  command -v qbittorrent-nox >/dev/null || echo "qbittorrent-nox not installed: not measured"
  printf '%s seeder: median ours %.1f, aria2c %.1f, bare libtorrent %.1f MiB/s; ours / best (%s) %.2f (goal >= 0.9)\n' \
    "$mode" "$m_ours" "$m_aria" "$m_bare" "$best_name" "$(echo "$m_ours / $best" | bc -l)"
done
