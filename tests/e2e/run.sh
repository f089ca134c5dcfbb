#!/usr/bin/env bash
# Runs end-to-end tests inside one Xvfb with openbox and a private D-Bus session:
# run.sh AUTOMATION_BINARY CLIENT_BINARY ARTIFACT_DIR [TEST_FILE [HEADLESS_BINARY]]
# TEST_FILE is a file of this folder (app.test.mjs by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  echo "tests/e2e: node_modules missing; run scripts/bootstrap" >&2
  exit 1
fi
export VELMORA_AUTOMATION_BIN=$1 VELMORA_CLIENT_BIN=$2 VELMORA_ARTIFACTS=$3
export VELMORA_HEADLESS_BIN=${5:-}
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 & wm=$!
  node --test --test-concurrency=1 "$0/$1"
  rc=$?
  kill $wm 2>/dev/null
  exit $rc' "$here" "${4:-app.test.mjs}"
