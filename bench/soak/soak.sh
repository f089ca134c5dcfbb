#!/usr/bin/env bash
# One long run of the core on a loopback swarm (default one hour): continuous adds, removals,
# pauses, resumes and streaming; RSS, open files and threads sampled every 10 s; the growth after
# warm-up printed at the end (goal: at most 10 %). Not part of `make bench` (it takes an hour).
# Usage: BUILD=build bench/soak/soak.sh [SECONDS]      (niced; the work folder is removed after)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
SECONDS_TOTAL=${1:-${SOAK_SECONDS:-3600}}
[ -x "$BUILD/bench/soak/velmora_soak" ] || cmake --build "$BUILD" --target velmora_soak
work=$(mktemp -d /tmp/velmora-soak-XXXXXX)
trap 'rm -rf "$work"' EXIT
nice -n 19 "$BUILD/bench/soak/velmora_soak" "$work" "$SECONDS_TOTAL" "$BUILD/velmora-headless"
