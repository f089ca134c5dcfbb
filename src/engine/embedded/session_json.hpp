// The JSON forms of the session layer's records, exactly as the interface receives them: the
// engine's snake_case keys plus the adapter's `display_status`. Pure functions on values; safe
// from any thread. Key order is fixed (ordered_json) but carries no meaning for readers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/session/session.hpp"

namespace velmora::engine::embedded {

// {name, components, length, included, attributes: {symlink, hidden, padding, executable}}.
nlohmann::ordered_json file_json(const session::FileEntry& file);

// The add (and inspection) result: {id, details: {[id], info_hash, name, output_folder, files},
// output_folder, seen_peers}; `id` and `seen_peers` are null when unset, and `details` has no
// `id` key at all when the torrent was not added. An add that resumed from files already on disk
// also carries `existing_files`, the names of those files (absent otherwise).
nlohmann::ordered_json added_json(const session::AddedTorrent& added);

// The statistics object: {state, file_progress, error, progress_bytes, uploaded_bytes,
// total_bytes, finished, live}, with `live` null outside state "live".
nlohmann::ordered_json stats_json(const session::TorrentStats& stats);

// One element of the list: {id, info_hash, name, output_folder, stats, display_status}.
nlohmann::ordered_json summary_json(const session::TorrentSummary& summary);

// {"torrents": [summary_json...]} in the session's order.
nlohmann::ordered_json list_json(const std::vector<session::TorrentSummary>& torrents);

// The details record without the adapter's keys: {id, info_hash, name, output_folder, files}.
nlohmann::ordered_json details_json(const session::TorrentDetails& details);

// {"peers": {"ip:port": {counters: {...}, state}}}.
nlohmann::ordered_json peers_json(const std::vector<session::PeerEntry>& peers);

}  // namespace velmora::engine::embedded
