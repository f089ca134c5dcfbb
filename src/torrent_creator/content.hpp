// The content of a new torrent: the walk over a file or folder and the SHA-1 of its pieces.
// build_content blocks the calling thread; it starts its own small pool of hashing threads and
// joins them before it returns. Separate calls share nothing and may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace velmora::torrent_creator {

inline constexpr uint32_t kPieceLength = 2097152;

struct ContentFile {
  std::string path;                     // where it is read from
  std::vector<std::string> components;  // relative to the source folder; empty for a single file
  uint64_t length = 0;
};

struct Content {
  std::string name;                 // the source's base name
  bool single_file = false;
  std::vector<ContentFile> files;   // in content order
  uint64_t total_bytes = 0;
  std::string pieces;               // 20 bytes per piece, in piece order
};

struct HashOptions {
  // Hashing threads; 0 picks one per core (at most 8) plus one. 1 hashes on the calling thread.
  unsigned threads = 0;
  // Called between the listing and the first read (tests change files there).
  std::function<void()> after_listing;
  // Hashed bytes so far, of the total: once with 0 before the first read, then at most once per
  // `progress_interval` while hashing, and once with the total when every piece is hashed. Calls
  // come from the hashing threads but never two at once, and the count only grows.
  std::function<void(uint64_t hashed_bytes, uint64_t total_bytes)> progress;
  std::chrono::milliseconds progress_interval{250};
  // Checked before every piece; once stopped, hashing ends with kHashingStopped.
  std::stop_token stop;
};

// The cause build_content fails with when its stop token was triggered.
inline constexpr const char* kHashingStopped = "hashing was stopped";

// The base name of `source`: its last component, ignoring trailing separators and "."
// components. Fails with "cannot determine basename of PATH" (the root folder, for instance).
Result<std::string> base_name(const std::string& source);

// Lists `source` (a regular file, or a folder walked depth first in the file system's order,
// symbolic links inside not followed, unreadable entries skipped, only regular files kept) and
// hashes its bytes as one stream cut into kPieceLength pieces. Pieces are read sequentially, in
// order, each read ending at a piece boundary; whole pieces are hashed in parallel with one
// piece buffer per thread (at most 9 × 2 MiB), so memory does not grow with the content, and
// the digests are exactly those of a sequential pass. Fails with the cause alone: "error opening \"PATH\"" or
// "error reading \"PATH\"" followed by the system's reason, "cannot determine basename of PATH",
// "file name is not valid UTF-8: PATH", or kHashingStopped.
Result<Content> build_content(const std::string& source, bool is_directory, HashOptions options = {});

// SHA-1 of `bytes` (20 raw bytes).
std::string sha1(std::string_view bytes);

}  // namespace velmora::torrent_creator
