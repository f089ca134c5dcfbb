// The persistent torrent table "session.json": which torrents exist and how they were added.
// Plain values and pure functions; callers serialise writes themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace velmora::engine::session {

struct StoredTorrent {
  uint64_t id = 0;
  std::string info_hash;                          // 40 hex digits
  std::string metainfo;                           // bencoded {"info": ...} (or a whole .torrent)
  std::vector<std::string> trackers;
  std::string output_folder;                      // raw path bytes
  std::optional<std::vector<uint64_t>> only_files;  // unset: all files
  bool paused = false;
  bool created_folder = false;                    // we created output_folder: may remove it empty
};

struct StoredSession {
  uint64_t next_id = 1;
  std::vector<StoredTorrent> torrents;
};

// Text of session.json.
std::string encode_store(const StoredSession& s);
// Parses session.json; fails with "error deserializing session database" and the parser's reason.
Result<StoredSession> decode_store(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora::engine::session
