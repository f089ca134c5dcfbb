// The records by which the interface names a torrent source and asks for it to be added.
// Plain values; reading them from JSON is strict (see from_json below).
#pragma once

#include <cstdint>
#include <string>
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
// is an Error whose message is the reason (the bridge wraps it in its rejection text).
Result<TorrentSource> read_torrent_source(const nlohmann::json& j);
Result<AddRequest> read_add_request(const nlohmann::json& j);

}  // namespace velmora::engine
