#!/usr/bin/env bash
# CPU of the whole app (core, web and network processes) with its window shown and idle, minimised,
# and closed to the background, side by side in one run under one Xvfb (with openbox) with the
# GUIs of qBittorrent (`qbittorrent`) and Transmission (`transmission-gtk`) on the same torrents:
# by default 1,000, of which 900 seed and 100 download from a loopback seeder (aria2c behind
# opentracker) at a capped rate. Loopback only; installs the two peers when missing.
#
#   BUILD=build bench/window/run.sh
# Settings: IDLE_SECONDS (each measurement, 60), SETTLE_SECONDS (after the list is up, 30),
# BENCH_SEEDING (900), BENCH_DOWNLOADING (100), SEED_RATE (the seeder's overall upload cap,
# aria2c's syntax, 1M), ONLY=velmora,qbittorrent,transmission-gtk (some clients only, to look
# for a cause; the closing figures come from a run of all three).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build=$(realpath "${BUILD:-$root/build}")
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

missing=()
for p in qbittorrent transmission-gtk aria2 opentracker xdotool openbox xvfb dbus; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/window: installing ${missing[*]}" >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# Everything listens on 127.0.0.1. Transmission never connects to a peer on 127.0.0.0/8, so its
# downloads stand still here and its figures are for seeding and an idle list; the report prints
# each client's download rate beside its CPU so that this shows. (A peer on another address would
# need a network namespace of the run's own; no other address is used.)
export BENCH_ADDRESS=127.0.0.1

xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 & wm=$!
  python3 "$@"
  rc=$?
  kill $wm 2>/dev/null
  exit $rc' bash "$here/window_bench.py" "$build/velmora-client-automation" "$build/velmora-client" "$build/velmora-headless"
