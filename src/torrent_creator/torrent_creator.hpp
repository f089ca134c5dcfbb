// The torrent file creator: packages a local file or folder into a new BitTorrent metainfo file
// (BEP 3 with the BEP 12 announce-list), written crash-safely and verified before it replaces
// anything at the output path.
//
// Every function here is safe to call from any thread; none keeps state between calls, and two
// creations (even for the same output path) may run at once: the later rename wins.
// `create` blocks its caller for the whole hashing and writing; run it off the interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace velmora::torrent_creator {

inline constexpr const char* kCreatedBy = "Velmora Client 0.1.7";

// The command's argument `request`; all three keys are required on the wire.
struct CreateTorrentRequest {
  std::string source_path;            // "sourcePath": absolute file or folder to package
  std::string output_path;            // "outputPath": absolute path ending in ".torrent"
  std::vector<std::string> trackers;  // "trackers": announce URLs in the user's order
};

// The command's result.
struct CreateTorrentSummary {
  std::string output_path;  // as given in the request
  std::string info_hash;    // 40 lower-case hex digits
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;
  uint32_t piece_length = 0;  // always 2097152
  uint64_t tracker_count = 0;

  bool operator==(const CreateTorrentSummary&) const = default;
};

// Reads a request strictly. Fails with the reason only (the caller adds its context):
// "expected an object", "missing key `sourcePath`", "`outputPath` must be a string",
// "`trackers` must be an array of strings". Keys it does not read are ignored.
Result<CreateTorrentRequest> request_from_json(const nlohmann::json& j);

// {"outputPath", "infoHash", "fileCount", "totalBytes", "pieceLength", "trackerCount"}, in
// that order.
nlohmann::ordered_json to_json(const CreateTorrentSummary& s);

// Returns `path` unchanged if it is absolute and has no ".." component. Fails with
// LABEL + " must be an absolute path" or LABEL + " cannot contain parent traversal".
Result<std::string> checked_path(const std::string& path, std::string_view label);

// Trims (Unicode white space), drops blank and exactly repeated entries and checks each URL;
// returns the kept texts as typed, in order. Fails with "A torrent can contain at most 64
// trackers", "A tracker URL is too long" (over 2048 bytes), "Invalid tracker URL" (cause: the
// URL parser's reason) or "Trackers must use udp, http, or https URLs" (other schemes, no host).
Result<std::vector<std::string>> normalize_trackers(const std::vector<std::string>& trackers);

// Points where tests step into a creation to provoke failures. Unset members do nothing.
struct CreateHooks {
  std::function<void(const std::string& temp_path)> before_create;  // before the temp file is opened
  std::function<void(const std::string& temp_path)> before_verify;  // after sync, before read-back
  std::function<void()> after_listing;  // content listed, nothing read yet
  unsigned hash_threads = 0;            // 0: one per core, plus one
};

// Validates the request, hashes the content, writes OUTPUT.UUID.tmp beside the output, forces
// it to stable storage, reads it back, checks its info hash and renames it over the output.
// On failure nothing is left behind and an existing output is untouched. Fails with one of the
// messages of the creation table (chain_text() gives the interface's text), e.g.
// "The selected source is not readable: No such file or directory",
// "Could not hash the selected content: error reading \"/x/a.bin\": Input/output error",
// "Could not save the torrent file: Is a directory".
Result<CreateTorrentSummary> create(const CreateTorrentRequest& request, const CreateHooks& hooks = {});

}  // namespace velmora::torrent_creator
