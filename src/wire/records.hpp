// The JSON forms of the engine's records (engine/records.hpp), exactly as the interface receives
// them: the engine's snake_case keys plus `display_status` and `peer_summary`. This is the one
// place where a torrent record becomes JSON; the command bridge answers with these and the
// snapshot task sends them. Pure functions on values; safe from any thread. Key order is fixed
// (ordered_json) but carries no meaning for readers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records.hpp"

namespace velmora::wire {

// {"secs": whole seconds, "nanos": the rest below 1e9}; negative durations count as zero.
nlohmann::ordered_json duration_json(std::chrono::nanoseconds d);

// {"mbps": bytes per second / 1048576, "human_readable": speed_text}.
nlohmann::ordered_json speed_json(double bytes_per_second);

// {"duration": duration_json, "human_readable": remaining_time_text of its whole seconds}.
nlohmann::ordered_json remaining_time_json(std::chrono::nanoseconds d);

// {name, components, length, included, attributes: {symlink, hidden, padding, executable}}.
nlohmann::ordered_json file_json(const engine::FileEntry& file);

// The add (and inspection) result: {id, details: {[id], info_hash, name, output_folder, files},
// output_folder, seen_peers}; `id` and `seen_peers` are null when unset, and `details` has no
// `id` key at all when the torrent was not added. An add that resumed from files already on disk
// also carries `existing_files`, the names of those files (absent otherwise).
nlohmann::ordered_json added_json(const engine::AddedTorrent& added);

// The statistics object: {state, file_progress, error, progress_bytes, uploaded_bytes,
// total_bytes, finished, live}, with `live` null outside state "live".
nlohmann::ordered_json stats_json(const engine::TorrentStats& stats);

// One element of the list: {id, info_hash, name, output_folder, stats, display_status}.
nlohmann::ordered_json summary_json(const engine::TorrentSummary& summary);

// {"torrents": [summary_json...]} in the given order.
nlohmann::ordered_json list_json(const std::vector<engine::TorrentSummary>& torrents);

// The details record alone: {id, info_hash, name, output_folder, files}.
nlohmann::ordered_json details_json(const engine::TorrentContents& details);

// {"peers": {"ip:port": {counters: {...}, state}}}.
nlohmann::ordered_json peers_json(const std::vector<engine::PeerEntry>& peers);

// {"connected", "connecting", "queued", "known"}.
nlohmann::ordered_json peer_summary_json(const engine::PeerSummary& summary);

// A torrent's options, keyed as set_torrent_options takes them.
nlohmann::ordered_json options_json(const engine::TorrentOptions& options);

// The details command's answer: details_json's keys, then peer_summary, stats, peers (peers_json,
// or [] when the peers could not be read), trackers (the URLs) and options (options_json).
nlohmann::ordered_json torrent_details_json(const engine::TorrentDetails& detailed);

}  // namespace velmora::wire
