#!/usr/bin/env bash
# cli_test.sh CLIENT_BINARY VERSION: --version and --help print and exit 0, an unknown option
# prints the usage on standard error and exits 2; none of them needs a display.
set -uo pipefail
bin=$1 version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {  # run NAME ARGS...: stdout, stderr and status into $tmp/NAME.{out,err,rc}
  local name=$1; shift
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/share" \
    timeout 20 "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err"
  echo $? >"$tmp/$name.rc"
}
mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"

run version --version
[ "$(cat "$tmp/version.rc")" = 0 ] || fail "--version exited $(cat "$tmp/version.rc")"
[ "$(cat "$tmp/version.out")" = "Velmora Client $version" ] || fail "--version printed: $(cat "$tmp/version.out")"

for h in --help -h; do
  run help "$h" magnet:?xt=urn:btih:0000000000000000000000000000000000000000
  [ "$(cat "$tmp/help.rc")" = 0 ] || fail "$h exited $(cat "$tmp/help.rc")"
  for want in 'Usage: velmora-client [SOURCE...]' '--quit' '--version' '--help' 'magnet link' '.torrent'; do
    grep -qF -- "$want" "$tmp/help.out" || fail "$h does not mention $want"
  done
  [ ! -s "$tmp/help.err" ] || fail "$h wrote to standard error: $(cat "$tmp/help.err")"
done

for bad in --bogus -x --version=2; do
  run bad some.torrent "$bad"
  [ "$(cat "$tmp/bad.rc")" = 2 ] || fail "$bad exited $(cat "$tmp/bad.rc")"
  [ ! -s "$tmp/bad.out" ] || fail "$bad wrote to standard output"
  grep -qF "velmora-client: unknown option '$bad'" "$tmp/bad.err" || fail "$bad: $(cat "$tmp/bad.err")"
  grep -qF 'Usage: velmora-client' "$tmp/bad.err" || fail "$bad printed no usage"
done
# Nothing was started: no data folder was made.
[ ! -e "$tmp/share/app.velmora.Client" ] || fail "an option run created the data folder"
echo "cli options: ok"
