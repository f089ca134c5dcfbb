// Session: our BitTorrent session over libtorrent. It owns one lt::session, gives every torrent a
// stable 64-bit id, keeps the session store with every torrent's fast-resume data in the session
// folder, pumps libtorrent's alerts, and turns statuses into value records.
//
// Thread safety: a Session is used through std::shared_ptr and every public member may be called
// from any thread at once. Awaitable operations may be awaited from any executor; they run their
// engine work on the session's own strand and complete on the caller's executor. Records are plain
// values copied out; no reference into the session's state escapes. This module is the only code
// that talks to libtorrent (besides the torrent creator's bencoding).
//
// On disk (session folder): "session.db" (store.hpp: ids, metainfo, trackers, folders, selection,
// paused state, next id and libtorrent's resume data, one transaction per change) and "dht.dat"
// (atomic replace). Resume data is saved on add, pause, resume, selection change and completion,
// and every resume_save_interval for torrents that changed.
//
// Start-up: a torrent stored as paused is parked: listed at once with the record libtorrent would
// give it, but kept out of libtorrent (its metainfo and resume data stay in the store) until an
// operation needs its handle (resume, details, removal, add of the same info hash, the streaming
// hooks), which loads it first, paused, with its fast-resume data. A torrent paused during a run
// stays loaded. Of the others, create() restores the first few hundred; the rest are handed to
// libtorrent in batches on the session's strand right after, and appear in list() as they are
// restored. Operations on a torrent (or an add of its info hash) still waiting wait for it.
//
// Errors are velmora::Error values laid out for Error::engine_text(): a context message with the
// engine's cause, e.g. {"error adding torrent", {"error decoding torrent"}}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/network_settings.hpp"
#include "engine/records.hpp"
#include "support/error.hpp"

namespace velmora::engine::session {

using TorrentId = uint64_t;
using Executor = boost::asio::any_io_executor;

class SessionImpl;

// Something the alert pump saw, for subscribers (streams, tests). `piece` is set for PieceFinished.
struct TorrentEvent {
  enum class Kind {
    PieceFinished,   // piece `piece` passed its hash check and is on disk
    CheckingFiles,   // a full data check started (not a fast-resume load)
    Finished,        // no selected byte is missing any more
    Paused,
    Resumed,
    Error,           // the torrent entered the error state
    Removed,         // forgotten or deleted: its handle is no longer valid
  };
  Kind kind;
  TorrentId id;
  int piece = -1;
};
// Called on the alert pump's thread; must not block and must not call back into the Session
// synchronously (post work elsewhere instead).
using EventListener = std::function<void(const TorrentEvent&)>;

// The value records the session reports are the engine's (engine/records.hpp).
using engine::AddedTorrent;
using engine::FileAttributes;
using engine::FileEntry;
using engine::LiveSnapshot;
using engine::LiveStats;
using engine::PeerCounters;
using engine::PeerEntry;
using engine::PeerStats;
using engine::state_name;
using engine::TorrentContents;
using engine::SeedGoal;
using engine::SeedingGoals;
using engine::QueueLimits;
using engine::TorrentOptions;
using engine::TorrentOptionsChange;
using engine::TorrentState;
using engine::TorrentStats;
using engine::TorrentSummary;

struct SessionOptions {
  std::filesystem::path output_folder;   // default output folder; created if missing
  std::filesystem::path session_folder;  // session.db, dht.dat; created if missing
  uint16_t first_port = 4240;            // listen on the first free port of [P, min(P+20, 65535))
  NetworkSettings network;               // rate limits and incoming connections (peer_network.hpp)

  // Knobs for tests and benchmarks; the defaults are the product's.
  bool enable_dht = true;
  std::optional<std::string> dht_bootstrap_nodes;  // "" means none (tests); unset: libtorrent's
  bool enable_lsd = true;
  bool enable_utp = true;
  // libtorrent's disk back end. mmap (libtorrent's default) counts every page of a file being
  // written or seeded in our resident size (4 GiB download: 3.3 GiB resident; posix: 46 MiB;
  // bench/session/memory.sh). posix is not the default yet: libtorrent 2.0.8's posix storage is
  // not given the file priorities when it is made, so an unselected file gets the bytes of pieces
  // it shares, and after a SIGKILL verified pieces are checked again.
  enum class DiskIo { mmap, posix };
  DiskIo disk_io = DiskIo::mmap;
  std::chrono::seconds resume_save_interval{30};
  // Observer installed before torrents are restored, so it also sees their first checks.
  EventListener listener;
  // Called on the session's strand when a torrent added by the user gets its files (at the add,
  // or when a magnet's metadata arrives), with its handle and its file priorities, before the
  // engine picks its first pieces: the stream room has media openings fetched first
  // (stream::lead_with_media_openings). Must not block. Unset: nothing.
  std::function<void(const lt::torrent_handle&, const lt::torrent_info&, const std::vector<lt::download_priority_t>&)>
      on_files_known;
};

// What to add: magnet link text, or the bytes of a metainfo file.
struct AddSource {
  enum class Kind { Magnet, Metainfo };
  Kind kind = Kind::Magnet;
  std::string data;
  static AddSource magnet(std::string link) { return {Kind::Magnet, std::move(link)}; }
  static AddSource metainfo(std::string bytes) { return {Kind::Metainfo, std::move(bytes)}; }
};

struct AddOptions {
  std::optional<std::filesystem::path> output_folder;  // unset: the session's default folder
  std::optional<std::vector<uint64_t>> only_files;     // unset or empty: all files
  bool paused = false;
  bool overwrite = false;   // false: refuse when a selected file already exists under the folder
  bool list_only = false;   // resolve and describe, add nothing, write nothing
  std::vector<std::string> initial_peers;  // "ip:port" / "[v6]:port" to connect to at once
  // How long a magnet may take to deliver its metadata ("error downloading torrent metadata").
  std::chrono::steady_clock::duration metadata_timeout = std::chrono::minutes(10);
  TorrentOptions torrent_options;  // what an added torrent starts with
};


// What a file stream needs to read one file of a torrent.
struct FileLocation {
  lt::torrent_handle handle;  // every call on it may throw once the torrent is removed
  TorrentId id = 0;
  uint64_t file_index = 0;           // as listed (padding files are not)
  lt::file_index_t torrent_file{0};  // the torrent's own index, for calls on `handle`
  int64_t offset = 0;         // byte offset of the file inside the torrent's data
  int64_t length = 0;
  int piece_length = 0;
  int num_pieces = 0;         // of the whole torrent
  std::filesystem::path path; // absolute path of the file on disk
};

class Session {
 public:
  // Creates the folders, opens or creates the store, binds the listener and restores the first
  // stored torrents (the rest follow in the background); blocks until done (call it during
  // set-up). Fails with the system's error for
  // a folder; "error listening on TCP" / "no free TCP ports in range P..E"; a context
  // "error opening session store" over "error deserializing session database" for a damaged
  // session.db (or session.json of earlier versions, migrated on first start); "error
  // initializing persistent DHT" for damaged DHT state.
  static Result<std::shared_ptr<Session>> create(Executor executor, SessionOptions options);
  // Convenience with the product's options.
  static Result<std::shared_ptr<Session>> create(Executor executor,
                                                 std::filesystem::path output_folder,
                                                 std::filesystem::path session_folder,
                                                 uint16_t first_port);
  // Saves resume data of the torrents that changed and the DHT state, then closes libtorrent;
  // blocks until done. The executor must still be running (the work is done on its strand);
  // operations still in flight complete with "session is closed".
  ~Session();
  // The same ahead of destruction, for a clean exit while others still hold the session: every
  // operation afterwards fails with "session is closed".
  void close();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The peer port: the listening port actually bound (while incoming connections are off, the one
  // last bound).
  uint16_t listen_port() const;
  // Applies new rate limits and the incoming-connection choice at once; errors as
  // PeerNetwork::apply ("error listening on TCP" when no port of the range can be bound).
  Status apply_network(const NetworkSettings& settings);
  // The executor passed to create (the shared io runtime).
  Executor executor() const;

  // Adds (or, with list_only, only resolves) a torrent. For a magnet, waits until the metadata is
  // known. Same info hash already present: its record unchanged (no options applied). Errors under
  // "error adding torrent": "error decoding torrent", "provided path is not a valid magnet URL",
  // "magnet link didn't contain a BTv1 infohash", "error downloading torrent metadata",
  // "no known way to resolve peers (no DHT, no trackers, no initial_peers)",
  // "file already exists with other data: PATH" (overwrite off: a selected file exists and does
  // not hold this torrent's data; files that do are resumed from and listed in existing_files),
  // "invalid file index N".
  boost::asio::awaitable<Result<AddedTorrent>> add(AddSource source, AddOptions options);
  // Ends the list_only adds of this magnet's info hash that still wait for metadata: each fails
  // with "Inspection was cancelled" (ErrorCode::cancelled) and its probe leaves libtorrent. One
  // whose metadata already came answers as usual. Not a magnet, or nothing waiting: no effect.
  boost::asio::awaitable<void> cancel_inspection(std::string magnet);

  // Every torrent with statistics, cheap with many torrents (only changed statuses are queried).
  boost::asio::awaitable<Result<std::vector<TorrentSummary>>> list();
  // The same as changes since the listing `since` (0: everything counts as changed).
  boost::asio::awaitable<Result<ListingChanges>> list_changes(uint64_t since);
  // Statistics of one torrent; "torrent N not found".
  boost::asio::awaitable<Result<TorrentStats>> stats(TorrentId id);
  // Files (with selection) of one torrent; "torrent N not found".
  boost::asio::awaitable<Result<TorrentContents>> details(TorrentId id);
  // Live peers; "torrent N not found", "torrent is not live".
  boost::asio::awaitable<Result<std::vector<PeerEntry>>> peers(TorrentId id);
  // Announce URLs; "torrent N not found".
  boost::asio::awaitable<Result<std::vector<std::string>>> trackers(TorrentId id);

  // "torrent N not found"; context "error pausing torrent" with "torrent is initializing, can't
  // pause", "torrent is already paused", "can't pause torrent in error state".
  boost::asio::awaitable<Status> pause(TorrentId id);
  // "torrent N not found"; context "error unpausing torrent" with "torrent is already live".
  // From the error state the torrent restarts with a data check.
  boost::asio::awaitable<Status> resume(TorrentId id);
  // Pauses and removes the torrent, keeping its files; context "error forgetting torrent" with
  // "no such torrent in db".
  boost::asio::awaitable<Status> forget(TorrentId id);
  // Pauses, removes the torrent and its files, then the folders left empty; context "error
  // deleting torrent with files" with "no such torrent in db", or "torrent deleted, but could not
  // delete files" and the system's text (the torrent is gone all the same).
  boost::asio::awaitable<Status> delete_with_files(TorrentId id);

  // The settings' seeding goals: a finished torrent that follows them (and was not stopped by a goal
  // before) is paused once it reaches either, within seconds; its stats then say goal_reached.
  void set_seeding_goals(SeedingGoals goals);
  // The queue's limits: torrents not paused by the user are managed by libtorrent's queue, and
  // those beyond the limits wait in state Queued. Applied at once.
  void set_queue_limits(QueueLimits limits);
  // Moves a torrent in the download queue; "torrent N not found".
  boost::asio::awaitable<Status> move_in_queue(TorrentId id, engine::QueueMove move);

  // --- A torrent's own settings and upkeep (context "error changing torrent" and the like) ---
  // The torrent's options; "torrent N not found".
  boost::asio::awaitable<Result<TorrentOptions>> options(TorrentId id);
  // Changes some of them, at once and for good (stored before the answer); a parked torrent gets
  // them when it is loaded. "torrent N not found".
  boost::asio::awaitable<Status> set_options(TorrentId id, TorrentOptionsChange change);
  // Checks every piece on disk again (a paused torrent is checked, then stays paused); what fails
  // is downloaded again. Context "error verifying torrent": "torrent metadata is not resolved",
  // "torrent is already being checked".
  boost::asio::awaitable<Status> verify(TorrentId id);
  // Announces to every tracker (and the DHT) now. Context "error announcing torrent": "torrent is
  // paused" (a paused torrent announces nothing).
  boost::asio::awaitable<Status> announce(TorrentId id);
  // A magnet link with the torrent's name and trackers; "torrent N not found".
  boost::asio::awaitable<Result<std::string>> magnet_link(TorrentId id);
  // The torrent's metainfo file: the bytes it was added from, or for one added by magnet its info
  // dictionary with its trackers. "torrent N not found".
  boost::asio::awaitable<Result<std::string>> torrent_file(TorrentId id);

  // --- Streaming hooks ---
  // Resolves a file by its listed index (the position in FileEntry lists, which leave padding
  // out); "torrent N not found", "invalid file", "torrent metadata is not resolved".
  Result<FileLocation> locate_file(TorrentId id, uint64_t file_index);
  // Selects a file for download (persisted) so its bytes go to the real file; errors as
  // locate_file.
  Status include_file(TorrentId id, uint64_t file_index);
  // How many torrents are loaded in libtorrent (the others are parked).
  size_t loaded_count() const;
  // Listener called on the pump thread for every event; returns a token for unsubscribe.
  uint64_t subscribe(EventListener listener);
  void unsubscribe(uint64_t token);

 private:
  explicit Session(std::shared_ptr<SessionImpl> impl);
  std::shared_ptr<SessionImpl> impl_;
};

}  // namespace velmora::engine::session
