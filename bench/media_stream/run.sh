#!/usr/bin/env bash
# Media server against nginx (sendfile on) serving the same page-cached 1 GiB file, side by side:
# one connection reading it whole, then 16 connections of random 1 MiB ranges for 10 s (wrk);
# then seek latency while downloading, with 500 idle connections held open; then a request alone
# and with 1,000 clients sending their request heads one byte a second.
set -euo pipefail
BUILD=${BUILD:-build}
BENCH=$BUILD/bench/media_stream/media_bench
SIZE_MIB=${MEDIA_BENCH_MIB:-1024}
[ -x "$BENCH" ] || cmake --build "$BUILD" --target media_bench
WORK=$(mktemp -d /tmp/velmora-media-bench-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data" "$WORK/www" "$WORK/nginx"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/data/big.bin"
ln "$WORK/data/big.bin" "$WORK/www/big.bin"   # same inode: same page cache for both servers

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; location / { } }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)

mkfifo "$WORK/ctl"
"$BENCH" serve "$WORK/bench" "$WORK/data/big.bin" < "$WORK/ctl" > "$WORK/serve.out" &
PIDS+=($!)
exec 3> "$WORK/ctl"   # holds the server's stdin open
for _ in $(seq 1 1200); do grep -q '^URL ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.5; done
OURS=$(sed -n 's/^URL //p' "$WORK/serve.out")
[ -n "$OURS" ] || { echo "media server did not start"; exit 1; }
THEIRS="http://127.0.0.1:$NGINX_PORT/big.bin"
cat "$WORK/data/big.bin" > /dev/null

speed() {  # median MiB/s of 3 whole-file reads over one connection
  for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done |
    sort -n | sed -n 2p | awk '{printf "%.0f", $1 / 1048576}'
}
ours_speed=$(speed "$OURS"); nginx_speed=$(speed "$THEIRS")
echo "whole ${SIZE_MIB} MiB file, one connection: ours $ours_speed MiB/s, nginx $nginx_speed MiB/s," \
     "ratio $(awk -v a="$ours_speed" -v b="$nginx_speed" 'BEGIN{printf "%.2f", a/b}') (goal >= 0.80)"

cat > "$WORK/ranges.lua" <<'LUA'
local size = tonumber(os.getenv("FILE_SIZE"))
request = function()
  local off = math.random(0, size - 1048576)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. off .. "-" .. (off + 1048575)})
end
LUA
rps() {
  FILE_SIZE=$((SIZE_MIB << 20)) wrk -t 2 -c 16 -d 10s -s "$WORK/ranges.lua" "$1" |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "ERR " $0 > "/dev/stderr"}'
}
ours_rps=$(rps "$OURS"); nginx_rps=$(rps "$THEIRS")
echo "random 1 MiB ranges, 16 connections, 10 s: ours $ours_rps req/s, nginx $nginx_rps req/s," \
     "ratio $(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", a/b}')"
exec 3>&-

"$BENCH" seek "$WORK/seek"
"$BENCH" slow "$WORK/slow"
