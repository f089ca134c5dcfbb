#!/usr/bin/env bash
# Main-thread time per snapshot of the interface with many torrents, in the real web view
# (WebKitGTK's MiniBrowser driven by WebKitWebDriver, under Xvfb), and the web process memory.
# Besides the page's own clock it reports the web process's CPU time per snapshot from /proc,
# which a busy machine does not inflate: compare builds with it on a shared machine.
#
#   bench/ui/run.sh                      # 1,000 torrents, snapshot every 750 ms, ~2 minutes
#   BENCH_MINUTES=10 bench/ui/run.sh     # longer memory run
# Settings: BENCH_TORRENTS, BENCH_INTERVAL_MS, BENCH_WARMUP, BENCH_SNAPSHOTS (measured),
# BENCH_MINUTES (whole run), BENCH_WIDTH/BENCH_HEIGHT (window), BENCH_DIST (a built ui/dist,
# e.g. of another commit to compare), BENCH_BUILD=0 to use ui/dist as it is,
# BENCH_NO_ANIMATIONS=1 to switch CSS animations off (tells their per-frame cost apart),
# BENCH_CHANGING=K to change one record in K per snapshot (default 1: all; 10 is a list of mostly
# idle seeding torrents).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "${BENCH_BUILD:-1}" != 0 ] && [ -z "${BENCH_DIST:-}" ]; then
  (cd "$root/ui" && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build >/dev/null)
fi

# selenium-webdriver, reinstalled only when the lock file changed.
stamp="$here/node_modules/.velmora-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$here/package-lock.json" "$stamp"; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.velmora-lock)
fi

# The browser keeps its data under HOME: a throw-away one.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

exec xvfb-run -a -s "-screen 0 1280x900x24" node "$here/bench.mjs"
