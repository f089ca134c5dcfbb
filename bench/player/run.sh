#!/usr/bin/env bash
# Time from pressing play on a file being downloaded (a ~24 MiB MP4, play pressed once the download
# runs and 1 MiB has come in) to the element's first `playing`, and from a seek to a position whose
# bytes are not on disk to playing again, in the real app under Xvfb with a PulseAudio null sink;
# side by side with the same reads by a plain HTTP range client on the stream server.
# Two torrents of the same file, each reported on its own: libtorrent's automatic piece size (the
# main figure) and the app's own creator (2 MiB pieces). VELMORA_BENCH_CASES=auto or =creator runs
# one; VELMORA_BENCH_RUNS sets the runs per case (10); VELMORA_BENCH_VIDEO_KBPS the video bitrate
# (2200, the file's size with it); VELMORA_BENCH_SEED_RATE the seeder's cap (1M, aria2c's form);
# VELMORA_BENCH_LOGS=DIR keeps the app's log, whose "media" lines show each range the web view read;
# VELMORA_BENCH_SEEK_AT=0.9 seeks to that fraction in every run; VELMORA_BENCH_TRACE=1 prints the
# element's time and state every 250 ms after the seek (and when the seek was made, to match logs);
# VELMORA_BENCH_WATCH_MS how much media plays before the seek, as a viewer watches a moment before
# moving the timeline (1000; 0 seeks the instant `playing` comes); VELMORA_BENCH_SEEKS=N makes N
# seeks per run, the later ones reported apart (1). The sound goes to a PulseAudio
# null sink, as on a machine without a sound card; with
# GST_PLUGIN_FEATURE_RANK=pulsesink:NONE,alsasink:NONE,fakeaudiosink:PRIMARY it goes to GStreamer's
# clocked fake sink instead, which does not stall after a seek as the null sink sometimes does.
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD:-../../build}
runs=${VELMORA_BENCH_RUNS:-10}
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- bash -c '
  openbox >/dev/null 2>&1 & wm=$!
  node player_bench.mjs "$@"
  rc=$?
  kill $wm 2>/dev/null
  exit $rc' bash "$build/velmora-client-automation" "$build/velmora-headless" "$runs" "$build/bench/player/velmora_bench_make_torrent"
