// The engine's records: what the session reports about torrents and what the engine interface
// hands up to the commands and the snapshot task. Plain values, safe to copy between threads; no
// JSON here (the bridge gives them their JSON form once, wire/records.hpp) and no
// libtorrent, so every layer above the engine may include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

using TorrentId = uint64_t;

struct FileAttributes {
  bool symlink = false;
  bool hidden = false;
  bool padding = false;
  bool executable = false;
  bool operator==(const FileAttributes&) const = default;
};

struct FileEntry {
  std::string name;                     // components joined with "/"; "<INVALID NAME>" if not text
  std::vector<std::string> components;  // path inside the torrent (lossy UTF-8)
  uint64_t length = 0;
  bool included = true;                 // selected for download
  FileAttributes attributes;
};

// Result of add (also of a list-only add, where `id` is unset and `seen_peers` is set).
struct AddedTorrent {
  std::optional<TorrentId> id;
  std::string info_hash;              // 40 lower-case hex digits (v1)
  std::optional<std::string> name;
  std::string output_folder;          // lossy UTF-8
  std::vector<FileEntry> files;
  std::optional<std::vector<std::string>> seen_peers;  // "ip:port", "[v6]:port"
  // add only: selected files that were already on disk holding this torrent's data, by name
  // (FileEntry::name); the torrent resumes from them. Empty when nothing was there.
  std::vector<std::string> existing_files;
};

// When a finished torrent stops seeding: at a share ratio (uploaded / downloaded), after a time
// seeding, whichever comes first; unset: no such limit.
struct SeedingGoals {
  std::optional<double> ratio;
  std::optional<uint64_t> minutes;
  bool operator==(const SeedingGoals&) const = default;
};

// How many torrents download and seed at once; 0: no limit. The others wait in the queue.
struct QueueLimits {
  uint64_t downloads = 0;
  uint64_t seeds = 0;
  bool operator==(const QueueLimits&) const = default;
};

enum class QueueMove { top, up, down, bottom };

// A torrent's seeding goal: the settings' goals, none, or its own.
struct SeedGoal {
  enum class Mode { global, forever, own };
  Mode mode = Mode::global;
  SeedingGoals own;  // Mode::own only
  bool operator==(const SeedGoal&) const = default;
};

// "global", "forever", "own".
constexpr const char* seed_goal_mode_name(SeedGoal::Mode m) {
  switch (m) {
    case SeedGoal::Mode::global: return "global";
    case SeedGoal::Mode::forever: return "forever";
    case SeedGoal::Mode::own: return "own";
  }
  return "global";
}

// A torrent's own settings, kept across restarts. Rates in KB/s as the settings give them
// (1 KB = 1,024 bytes); 0: no limit of its own (the global limits hold regardless).
struct TorrentOptions {
  uint64_t download_limit_kbps = 0;
  uint64_t upload_limit_kbps = 0;
  bool sequential = false;               // pieces in order (a player's deadlines still come first)
  bool first_last_pieces_first = false;  // each selected file's first and last pieces first
  SeedGoal seed_goal;
  // Runs whatever the queue's limits (and is never queued).
  bool force_start = false;
  // The torrent was stopped by its goal: the goal is not applied again (a user who resumes it
  // wants it to seed on) until the torrent's goal is changed.
  bool seed_goal_reached = false;
  bool operator==(const TorrentOptions&) const = default;
};

// A change of some of a torrent's options: the fields set change, the others stay.
struct TorrentOptionsChange {
  std::optional<uint64_t> download_limit_kbps, upload_limit_kbps;
  std::optional<bool> sequential, first_last_pieces_first;
  std::optional<SeedGoal> seed_goal;
  std::optional<bool> force_start;
  TorrentOptions applied_to(TorrentOptions o) const {
    if (force_start) o.force_start = *force_start;
    if (seed_goal) {
      o.seed_goal = *seed_goal;
      o.seed_goal_reached = false;
    }
    if (download_limit_kbps) o.download_limit_kbps = *download_limit_kbps;
    if (upload_limit_kbps) o.upload_limit_kbps = *upload_limit_kbps;
    if (sequential) o.sequential = *sequential;
    if (first_last_pieces_first) o.first_last_pieces_first = *first_last_pieces_first;
    return o;
  }
};

// Queued: waiting for a free slot of the queue (not paused by the user).
enum class TorrentState { Initializing, Live, Paused, Error, Queued };

// "initializing", "live", "paused", "error", "queued".
constexpr const char* state_name(TorrentState s) {
  switch (s) {
    case TorrentState::Initializing: return "initializing";
    case TorrentState::Live: return "live";
    case TorrentState::Paused: return "paused";
    case TorrentState::Error: return "error";
    case TorrentState::Queued: return "queued";
  }
  return "error";
}

struct PeerStats {
  uint64_t queued = 0, connecting = 0, live = 0, seen = 0, dead = 0, not_needed = 0, steals = 0;
};

// Counters of the current live run (reset when the torrent goes live again).
struct LiveSnapshot {
  uint64_t downloaded_and_checked_bytes = 0;
  uint64_t fetched_bytes = 0;
  uint64_t uploaded_bytes = 0;
  uint64_t downloaded_and_checked_pieces = 0;
  uint64_t total_piece_download_ms = 0;
  PeerStats peer_stats;
};

struct LiveStats {
  LiveSnapshot snapshot;
  std::optional<std::chrono::nanoseconds> average_piece_download_time;  // unset before 1st piece
  double download_bytes_per_sec = 0;
  double upload_bytes_per_sec = 0;
  std::optional<std::chrono::nanoseconds> time_remaining;  // unset: no estimate / nothing left
};

struct TorrentStats {
  TorrentState state = TorrentState::Initializing;
  std::optional<std::string> error;     // state Error: engine_text of the failure
  std::vector<uint64_t> file_progress;  // verified bytes per file; empty while initializing/error
  uint64_t progress_bytes = 0;          // verified bytes of selected files (checked so far while
                                        // initializing)
  uint64_t uploaded_bytes = 0;          // all-time, kept across restarts
  uint64_t total_bytes = 0;             // selected bytes; whole torrent while initializing
  bool finished = false;
  // State Initializing: the data on disk is being checked (after "verify", or files found at an
  // add), as opposed to loading resume data or fetching metadata.
  bool checking = false;
  // State Paused: stopped by its seeding goal (and not resumed since).
  bool goal_reached = false;
  // 1 for the first torrent of the download queue; unset for torrents outside it (finished ones,
  // and those paused by the user).
  std::optional<uint64_t> queue_position;
  std::optional<LiveStats> live;        // set only in state Live
};

// One torrent of the list.
struct TorrentSummary {
  TorrentId id = 0;
  std::string info_hash;
  std::optional<std::string> name;
  std::string output_folder;
  TorrentStats stats;
};

// What a torrent holds: its names and files.
struct TorrentContents {
  TorrentId id = 0;
  std::string info_hash;
  std::optional<std::string> name;
  std::string output_folder;
  std::vector<FileEntry> files;  // `included` is the torrent's current selection
};

struct PeerCounters {
  uint64_t incoming_connections = 0, fetched_bytes = 0, total_time_connecting_ms = 0,
           connection_attempts = 0, connections = 0, errors = 0, fetched_chunks = 0,
           downloaded_and_checked_pieces = 0, total_piece_download_ms = 0,
           times_stolen_from_me = 0, times_i_stole = 0;
};

struct PeerEntry {
  std::string address;         // "ip:port" / "[v6]:port"
  std::string state = "live";  // only live peers are reported
  PeerCounters counters;
};

// One torrent in detail, as the details command answers: its files, statistics, peers, trackers.
struct TorrentDetails {
  TorrentContents torrent;
  TorrentStats stats;
  // Unset when the peers could not be read (the torrent left meanwhile); empty when there are none.
  std::optional<std::vector<PeerEntry>> peers;
  std::vector<std::string> trackers;  // announce URLs; empty also when they could not be read
  TorrentOptions options;             // defaults when they could not be read
};

// The listing as changes since an earlier one, for the snapshot task.
struct ListingChanges {
  // Set by engines that cannot tell changes: the whole list(); nothing else is set then.
  std::optional<std::vector<TorrentSummary>> whole;
  uint64_t version = 0;           // identifies this listing; pass it as `since` next time
  bool unchanged = false;         // nothing changed since `since`: `order` and `changed` are empty
  std::vector<TorrentId> order;   // every torrent's id, in list order
  std::vector<TorrentSummary> changed;  // the records that changed since `since`, in list order
};

// What the list shows as a torrent's status: "completed" when finished, else by state:
// initializing -> "preparing", paused -> "paused", live -> "downloading", error -> "error".
std::string_view display_status(const TorrentStats& stats);

// The peer counts the details show: live connections, connecting, queued and known (seen) peers
// of the current live run; all 0 unless the torrent is live with its live statistics.
struct PeerSummary {
  uint64_t connected = 0, connecting = 0, queued = 0, known = 0;
  bool operator==(const PeerSummary&) const = default;
};
PeerSummary peer_summary(const TorrentStats& stats);

}  // namespace velmora::engine
