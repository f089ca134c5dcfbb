// The records by which the interface names a torrent source and asks for it to be added.
// Plain values, safe to copy between threads; the bridge reads them from JSON (wire/requests.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.hpp"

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
  TorrentOptions options;              // what the torrent starts with (the settings' defaults)
};

// "magnet" or "file", as written in JSON.
std::string_view source_kind_name(SourceKind kind);

}  // namespace velmora::engine
