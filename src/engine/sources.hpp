// The records by which the interface names a torrent source and asks for it to be added.
// Plain values, safe to copy between threads; reading them from JSON is strict (readers below).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::engine {

enum class SourceKind { Magnet, File };

struct TorrentSource {
  SourceKind kind = SourceKind::Magnet;
  std::string value;
};

struct AddRequest {
  TorrentSource source;
  std::string destination;
  std::vector<uint64_t> file_indices;  // empty: all files
};

// Strict readers used by the command bridge: a missing key, a wrong JSON type or an unknown kind
// is an Error whose message is the reason (the bridge wraps it in its rejection text), e.g.
// "missing field `kind`", "invalid type for `value`: expected a string, found integer",
// "unknown variant `url` for `kind`, expected `magnet` or `file`". Keys not listed are ignored.
Result<TorrentSource> read_torrent_source(const nlohmann::json& j);
// As above; a bad nested source reads "invalid `source`: <reason>"; `fileIndices` entries must be
// non-negative integers (fractions and negatives are refused with their position).
Result<AddRequest> read_add_request(const nlohmann::json& j);

// "magnet" or "file", as written in JSON.
std::string_view source_kind_name(SourceKind kind);
// {"kind": ..., "value": ...}: the form read_torrent_source accepts.
nlohmann::ordered_json to_json(const TorrentSource& source);

}  // namespace velmora::engine
