#!/usr/bin/env bash
# One snapshot tick over 1,000 idle torrents: SessionEngine::list (and with its JSON form and
# serialisation) against the session layer's own list, run side by side on the same session.
# BUILD names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target engine_list_bench >/dev/null
out=$("$BUILD/bench/engine/engine_list_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_format=json 2>/dev/null)
python3 - "$out" <<'PY'
import json, sys
d = json.loads(sys.argv[1])
med = {b["run_name"].split("/")[0]: b for b in d["benchmarks"] if b.get("aggregate_name") == "median"}
peer, ours, dump = med["BM_SessionList"], med["BM_EngineList"], med["BM_EngineListAndDump"]
conv = med["BM_ConvertOnly"]
ms = lambda b: b["real_time"]
print(f"1000 torrents per list; {dump['json_bytes']/1000:.0f} JSON bytes per torrent")
print(f"session list (peer)        {ms(peer):7.2f} ms")
print(f"SessionEngine::list        {ms(ours):7.2f} ms   ratio ours/peer {ms(ours)/ms(peer):.2f}")
print(f"records to JSON only       {ms(conv):7.2f} ms   {conv['cpu_time']*1000/1000:.1f} us CPU per torrent")
print(f"list + JSON + dump         {ms(dump):7.2f} ms   ratio ours/peer {ms(dump)/ms(peer):.2f}")
PY
