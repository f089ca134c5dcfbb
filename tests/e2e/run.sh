#!/usr/bin/env bash
# Runs the end-to-end tests inside one Xvfb with openbox and a private D-Bus session:
# run.sh AUTOMATION_BINARY CLIENT_BINARY ARTIFACT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  echo "tests/e2e: node_modules missing; run scripts/bootstrap" >&2
  exit 1
fi
export VELMORA_AUTOMATION_BIN=$1 VELMORA_CLIENT_BIN=$2 VELMORA_ARTIFACTS=$3
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 & wm=$!
  node --test --test-concurrency=1 "$0"/app.test.mjs
  rc=$?
  kill $wm 2>/dev/null
  exit $rc' "$here"
