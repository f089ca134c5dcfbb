#!/usr/bin/env bash
# URL parsing: ns and allocations per URL over 10,000 client URLs, ours against GLib's g_uri_parse
# run side by side in the same process. BUILD names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target url_bench >/dev/null
out=$("$BUILD/bench/url/url_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_format=json 2>/dev/null)
python3 - "$out" <<'PY'
import json, sys
d = json.loads(sys.argv[1])
med = {b["run_name"]: b for b in d["benchmarks"] if b.get("aggregate_name") == "median"}
ours, peer = med["BM_VelmoraParse"], med["BM_GlibUriParse"]
ns = lambda b: b["ns_per_url"] * 1e9
print(f"{ours['bytes_per_url']:.0f} bytes per URL on average (magnet links, tracker URLs, file URLs)")
print(f"velmora::url::parse  {ns(ours):8.1f} ns/URL  {ours['allocs_per_url']:.2f} allocations/URL")
print(f"g_uri_parse (peer)   {ns(peer):8.1f} ns/URL  {peer['allocs_per_url']:.2f} allocations/URL")
print(f"ratio ours/peer      {ns(ours)/ns(peer):8.2f} (time)  {ours['allocs_per_url']/peer['allocs_per_url']:.2f} (allocations)")
PY
