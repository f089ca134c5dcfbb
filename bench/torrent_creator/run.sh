#!/usr/bin/env bash
# Creating a torrent of one page-cached 2 GiB file: our creator (emitting its progress reports as
# the command does, and once without them) against mktorrent -l 21 -t 2 and transmission-create
# -s 2048 (both 2 MiB pieces), run side by side in rotating order. Prints the median wall time of
# 5 runs each, the ratios against mktorrent -t 2 and against the fastest peer (goal <= 1.0 for
# both), what the progress reports cost, and our peak RSS (goal < 64 MiB).
# Usage: run.sh [MiB]  (default 2048); BUILD names the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
MIB=${1:-2048}
RUNS=5
ours=$BUILD/bench/torrent_creator/torrent_creator_bench
[ -x "$ours" ] || cmake --build "$BUILD" --target torrent_creator_bench >/dev/null
for tool in mktorrent transmission-create /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap installs it)"; exit 1; }
done

work=$(mktemp -d /var/tmp/velmora-bench-creator-XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/content.bin
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$src"
cat "$src" >/dev/null  # into the page cache

# run NAME CMD...: appends "seconds kib" for one run to $work/NAME.
run() {
  local name=$1
  shift
  rm -f "$work/out.torrent"
  /usr/bin/time -f "%e %M" -o "$work/$name.one" "$@" >/dev/null 2>&1
  cat "$work/$name.one" >>"$work/$name"
}

hash_of() {  # info hash of a .torrent, as transmission-show prints it
  transmission-show "$1" | awk '/Hash:/ {print $2; exit}'
}

tools=(ours mktorrent quiet transmission)
for ((i = 0; i < RUNS; i++)); do
  for ((k = 0; k < 4; k++)); do
    case ${tools[(i + k) % 4]} in
      ours) run ours "$ours" "$src" "$work/out.torrent" && cp "$work/out.torrent" "$work/ours.torrent" ;;
      quiet) run quiet "$ours" --quiet "$src" "$work/out.torrent" ;;
      mktorrent) run mktorrent mktorrent -l 21 -t 2 -o "$work/out.torrent" "$src" && cp "$work/out.torrent" "$work/mk.torrent" ;;
      transmission) run transmission transmission-create -s 2048 -o "$work/out.torrent" "$src" ;;
    esac
  done
done

if [ "$(hash_of "$work/ours.torrent")" != "$(hash_of "$work/mk.torrent")" ]; then
  echo "info hash differs from mktorrent's"
  exit 1
fi

median() { sort -n "$1" | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}'; }
peak() { sort -n -k2 "$1" | tail -1 | awk '{printf "%.1f", $2 / 1024}'; }
m_ours=$(median <(cut -d' ' -f1 "$work/ours"))
m_mk=$(median <(cut -d' ' -f1 "$work/mktorrent"))
m_tr=$(median <(cut -d' ' -f1 "$work/transmission"))
m_quiet=$(median <(cut -d' ' -f1 "$work/quiet"))
fastest=$(printf '%s\n%s\n' "$m_mk" "$m_tr" | sort -n | head -1)
ratio=$(awk -v a="$m_ours" -v b="$fastest" 'BEGIN {printf "%.2f", a / b}')
ratio_mk=$(awk -v a="$m_ours" -v b="$m_mk" 'BEGIN {printf "%.2f", a / b}')
ratio_quiet=$(awk -v a="$m_ours" -v b="$m_quiet" 'BEGIN {printf "%.2f", a / b}')
rss=$(peak "$work/ours")

echo "torrent creation, ${MIB} MiB page-cached file, median of $RUNS (wall s, peak RSS MiB):"
echo "  ours, with progress        $m_ours s  $rss MiB"
echo "  ours, no progress reports  $m_quiet s  $(peak "$work/quiet") MiB"
echo "  mktorrent -l 21 -t 2       $m_mk s  $(peak "$work/mktorrent") MiB"
echo "  transmission-create -s 2048 $m_tr s  $(peak "$work/transmission") MiB"
echo "  ratio ours / mktorrent -t 2 $ratio_mk (goal <= 1.0)"
echo "  ratio ours / fastest peer  $ratio (goal <= 1.0); peak RSS goal < 64 MiB"
echo "  ratio with / without progress reports $ratio_quiet"
if awk -v r="$ratio" -v k="$ratio_mk" -v m="$rss" 'BEGIN {exit !(r <= 1.0 && k <= 1.0 && m < 64)}'; then
  echo "  goal met"
else
  echo "  goal missed"
  exit 1
fi
