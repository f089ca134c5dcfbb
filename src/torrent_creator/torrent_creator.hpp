// The torrent file creator: packages a local file or folder into a new BitTorrent metainfo file
// (BEP 3 with the BEP 12 announce-list), written crash-safely and verified before it replaces
// anything at the output path.
//
// Every function here is safe to call from any thread; none keeps state between calls, and two
// creations (even for the same output path) may run at once: the later rename wins.
// `create` blocks its caller for the whole hashing and writing; run it off the interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "core/identity.hpp"

namespace velmora::torrent_creator {

inline constexpr const char* kCreatedBy = VELMORA_PRODUCT_NAME " " VELMORA_VERSION;
// What a creation stopped through its CreateControl fails with.
inline constexpr const char* kCancelledText = "Torrent creation was cancelled";

// The command's argument `request`. The first three keys are required on the wire; the others
// are optional, and a request without them gives exactly the metainfo it always did.
struct CreateTorrentRequest {
  std::string source_path;            // "sourcePath": absolute file or folder to package
  std::string output_path;            // "outputPath": absolute path ending in ".torrent"
  std::vector<std::string> trackers;  // "trackers": announce URLs in the user's order
  bool is_private = false;            // "private": the info dictionary's private flag (BEP 27)
  std::string comment;                // "comment": the metainfo's comment; blank writes none
  std::vector<std::string> web_seeds;  // "webSeeds": http(s) addresses for the url-list (BEP 19)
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
// "`trackers` must be an array of strings", "`private` must be a boolean", "`comment` must be
// a string", "`webSeeds` must be an array of strings". Keys it does not read are ignored.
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

// The same for web seeds: trimmed, blank and repeated entries dropped, kept as typed. Fails with
// "A torrent can contain at most 64 web seeds", "A web seed URL is too long" (over 2048 bytes),
// "Invalid web seed URL" (cause: the URL parser's reason) or "Web seeds must use http or https
// URLs" (other schemes, no host).
Result<std::vector<std::string>> normalize_web_seeds(const std::vector<std::string>& web_seeds);

// What the caller of a creation sees of it while it runs, and how it stops it.
struct CreateControl {
  // Hashed bytes of the total: 0 when hashing starts, then at most once per
  // `progress_interval`, then the total once every piece is hashed. Called from hashing threads,
  // never two calls at once, with counts that only grow.
  std::function<void(uint64_t hashed_bytes, uint64_t total_bytes)> on_progress;
  std::chrono::milliseconds progress_interval{250};
  // A stop request ends the creation with kCancelledText; nothing is left at the output path
  // unless the file was already renamed into place when the request came.
  std::stop_token stop;
};

// The creations running now, by output path (the request's text), so that a command can stop
// the creation it started earlier. Every method may be called from any thread.
class RunningCreations {
 public:
  // Registration of one creation; it ends when the last copy is dropped.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::stop_token token() const { return source_.get_token(); }

   private:
    friend class RunningCreations;
    Ticket(std::shared_ptr<RunningCreations> owner, std::string output_path);
    std::shared_ptr<RunningCreations> owner_;
    std::string output_path_;
    std::stop_source source_;
  };

  static std::shared_ptr<RunningCreations> make();

  // Registers a creation that writes `output_path`.
  std::shared_ptr<Ticket> start(const std::string& output_path);
  // Asks every running creation that writes `output_path` to stop; returns how many there were.
  // Nothing running for that path is not an error: the creation may just have ended.
  size_t cancel(const std::string& output_path);

 private:
  RunningCreations() = default;
  std::weak_ptr<RunningCreations> self_;
  std::mutex mu_;
  std::multimap<std::string, Ticket*, std::less<>> running_;
};

// Points where tests step into a creation to provoke failures. Unset members do nothing.
struct CreateHooks {
  // Before the file is opened: the temporary name beside the output.
  std::function<void(const std::string& temp_path)> before_create;
  // After sync, before read-back: a path that opens the written file (for an unnamed file, its
  // /proc/self/fd link).
  std::function<void(const std::string& temp_path)> before_verify;
  bool named_temp = false;              // write as on a file system without unnamed files
  std::function<void()> after_listing;  // content listed, nothing read yet
  unsigned hash_threads = 0;            // 0: one per core, plus one
};

// Validates the request, hashes the content, writes an unnamed file in the output's folder
// (O_TMPFILE), forces it to stable storage, reads it back, checks its info hash and links it as
// the output; an existing output is replaced through OUTPUT.UUID.tmp, linked and renamed over it
// at once. Where the file system has no unnamed files, OUTPUT.UUID.tmp is written, read back and
// renamed instead. A temporary that a creation killed before its rename left is removed by the
// next creation into the same folder. On failure no temporary file is left and an existing
// output is untouched. The checks run in this order; the first failure is returned (chain_text()
// is the interface's text):
//   checked_path's texts for "Source", then for "Output";
//   "The selected source is not readable" (cause: system error); "Select a regular file or
//   folder"; a folder that cannot be listed: the system error's text alone; "The selected folder
//   is empty"; "The output filename must end in .torrent"; "The torrent file cannot replace its
//   source"; "The output location has no parent folder"; "The output folder does not exist";
//   normalize_trackers' texts; "Could not hash the selected content" (cause: build_content's);
//   "System clock is before the Unix epoch"; "The selected folder does not contain any files";
//   "Could not create the torrent file", "Could not serialize torrent metadata", "Could not
//   finish writing the torrent file", "Could not sync the torrent file", "Could not verify the
//   torrent file" (each with the system error), "Generated torrent metadata did not pass
//   validation" (cause: the decoder's reason), "Generated torrent info hash did not pass
//   validation", "Could not save the torrent file" (cause: system error).
// normalize_web_seeds' texts come right after normalize_trackers'. Stopped through `control`, it
// fails with kCancelledText at the next piece or before the rename, leaving no temporary file.
Result<CreateTorrentSummary> create(const CreateTorrentRequest& request, const CreateControl& control,
                                    const CreateHooks& hooks = {});
Result<CreateTorrentSummary> create(const CreateTorrentRequest& request, const CreateHooks& hooks = {});

}  // namespace velmora::torrent_creator
