// The session's inside, shared by the files that implement it, one concept each:
//   session.cpp             public face, value texts, helpers every part uses
//   session_ports.cpp       listening port, transport tuning, immediate redials
//   session_persistence.cpp the store: opening, restoring in batches, resume data, closing
//   session_parking.cpp     paused torrents kept out of libtorrent until something needs them
//   session_alerts.cpp      the alert pump: cached statuses, events, waiters
//   session_adding.cpp      adds, inspections and the probes kept for an add
//   session_statistics.cpp  listings, statistics, details, peers, trackers
//   session_control.cpp     pause, resume, removal, streaming hooks
//   session_options.cpp     a torrent's own settings, checks, announces and exports
// Not a public header: only these files include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/session/peer_network.hpp"
#include "engine/session/session.hpp"
#include "engine/session/store.hpp"

namespace velmora::engine::session {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- shared helpers (session.cpp)

std::string hex_of(const lt::sha1_hash& h);
// The hash a torrent is known by in this layer, its records and its store: the v1 info hash, or
// for a torrent without one (v2 only) the first 20 bytes of its v2 hash, as trackers are told.
lt::sha1_hash key_of(const lt::info_hash_t& hashes);
// Whether `hashes` are those of the torrent known by `key`, by either of its hashes: a magnet
// with only a v2 hash names a hybrid torrent by its truncated v2 hash until the metadata brings
// its v1 hash.
bool known_as(const lt::info_hash_t& hashes, const lt::sha1_hash& key);
// Both keys a torrent may be known by (one for a torrent with a single hash).
std::vector<lt::sha1_hash> keys_of(const lt::info_hash_t& hashes);
// Whether two sets of hashes name the same torrent (a hash both have is equal).
bool same_torrent(const lt::info_hash_t& a, const lt::info_hash_t& b);
// "ip:port" / "[v6]:port".
std::string endpoint_text(const lt::tcp::endpoint& ep);

// The files of a torrent as this layer's interface numbers them: every file but the padding
// entries of hybrid and v2 torrents (BEP 47), which no user should see. Their positions are the
// file indices of the interface; libtorrent, the store and Entry::only_files keep the torrent's
// own indices. Identity for a torrent without padding.
class ListedFiles {
 public:
  explicit ListedFiles(const lt::file_storage& fst);
  size_t size() const { return torrent_.size(); }
  // The torrent's index of listed file `listed`; nullopt when out of range.
  std::optional<lt::file_index_t> torrent_index(uint64_t listed) const;
  // The listed position of the torrent's file `i`; nullopt for padding or out of range.
  std::optional<uint64_t> listed_index(lt::file_index_t i) const;
  // Listed indices -> the torrent's own; fails with "invalid file index N" (N as given).
  Result<std::vector<uint64_t>> to_torrent(const std::vector<uint64_t>& listed) const;
  // One value per listed file, picked from a vector indexed by the torrent's files.
  template <class T>
  std::vector<T> pick(const std::vector<T>& per_torrent_file) const {
    std::vector<T> out;
    out.reserve(torrent_.size());
    for (auto i : torrent_) {
      const auto k = size_t(static_cast<int>(i));
      out.push_back(k < per_torrent_file.size() ? per_torrent_file[k] : T{});
    }
    return out;
  }

 private:
  std::vector<lt::file_index_t> torrent_;  // listed -> torrent
  std::vector<int64_t> listed_;            // torrent -> listed, -1 for padding
};

// What libtorrent is told of a torrent's options when it is added (rates and flags).
void apply_options(lt::add_torrent_params& atp, const TorrentOptions& o);
// The same for a torrent in libtorrent, with the piece priorities of "first and last pieces
// first" over the file priorities `only` gives (the torrent's indices; unset: all files).
void apply_options(const lt::torrent_handle& h, const lt::torrent_info& ti, const TorrentOptions& o,
                   const std::optional<std::vector<uint64_t>>& only);

// The torrent's listed files; `included` from `only` (the torrent's indices; unset or empty: all).
std::vector<FileEntry> file_entries(const lt::torrent_info& ti, const std::optional<std::vector<uint64_t>>& only);
std::vector<lt::download_priority_t> priorities_for(int num_files, const std::optional<std::vector<uint64_t>>& only);
bool is_selected(const std::optional<std::vector<uint64_t>>& only, uint64_t i);
Error not_found(TorrentId id);
Error ctx(const char* context, std::string cause);
inline constexpr const char* kAddCtx = "error adding torrent";

// The figures of a torrent_status that the listing and the details read, kept per torrent
// instead of the whole status (its strings and bitfields; 616 bytes and more, times 10,000).
struct Figures {
  lt::torrent_status::state_t state = lt::torrent_status::checking_resume_data;
  lt::torrent_flags_t flags{};
  lt::error_code errc;
  lt::file_index_t error_file{-1};
  bool has_metadata = false;
  bool is_finished = false;
  float progress = 0;
  int download_payload_rate = 0, upload_payload_rate = 0;
  int num_peers = 0, num_connections = 0, connect_candidates = 0, list_peers = 0;
  int64_t all_time_upload = 0, total_payload_download = 0, total_payload_upload = 0;
  int64_t seeding_seconds = 0;
  int queue_position = -1;

  Figures() = default;
  explicit Figures(const lt::torrent_status& st)
      : state(st.state), flags(st.flags), errc(st.errc), error_file(st.error_file), has_metadata(st.has_metadata),
        is_finished(st.is_finished), progress(st.progress), download_payload_rate(st.download_payload_rate),
        upload_payload_rate(st.upload_payload_rate), num_peers(st.num_peers), num_connections(st.num_connections),
        connect_candidates(st.connect_candidates), list_peers(st.list_peers), all_time_upload(st.all_time_upload),
        total_payload_download(st.total_payload_download), total_payload_upload(st.total_payload_upload),
        seeding_seconds(st.seeding_duration.count()),
        queue_position(static_cast<int>(st.queue_position)) {}
};

// libtorrent is checking the torrent's data (resume data or files): no file progress yet.
template <class Status>
bool is_checking(const Status& st) {
  return st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data;
}
// libtorrent is still setting the torrent up: checking its data or fetching its metadata.
template <class Status>
bool is_initializing(const Status& st) {
  return is_checking(st) || st.state == lt::torrent_status::downloading_metadata;
}
// Waiting in libtorrent's queue: paused by it, not by the user.
template <class Status>
bool is_queued(const Status& st) {
  return (st.flags & lt::torrent_flags::paused) && (st.flags & lt::torrent_flags::auto_managed);
}
// The torrent may transfer: set up, neither paused nor failed (TorrentState::Live).
template <class Status>
bool is_live(const Status& st) {
  return !st.errc && !(st.flags & lt::torrent_flags::paused) && !is_initializing(st);
}

// ---------------------------------------------------------------- state

struct Waiter {
  explicit Waiter(asio::strand<Executor>& s) : timer(s) {}
  asio::steady_timer timer;
  std::function<bool(lt::alert*)> match;  // runs in drain on the strand; copies what it needs
  bool done = false;
  bool cancelled = false;  // ended by its caller's request, not by an alert or the time-out
};

// A parked torrent's record, as libtorrent reports it once the torrent is loaded paused: computed
// from the stored metainfo and resume data, which stay in the store only.
struct ParkedRecord {
  std::string name;
  std::vector<uint64_t> file_progress;
  uint64_t progress_bytes = 0, uploaded_bytes = 0, total_bytes = 0;
  bool finished = false;
};

struct Entry {
  TorrentId id = 0;
  lt::torrent_handle h;
  lt::sha1_hash ih;
  std::shared_ptr<const lt::torrent_info> ti;
  std::vector<std::string> trackers;
  std::shared_ptr<const stdfs::path> folder_path;  // shared by the torrents of one folder
  const stdfs::path& folder() const { return *folder_path; }
  std::optional<std::vector<uint64_t>> only_files;
  bool paused = false;
  bool created_folder = false;
  TorrentOptions options;
  // Stored paused and not handed to libtorrent (no handle, no metainfo in memory) until an
  // operation needs it (SessionImpl::ensure_live / wake).
  bool parked = false;
  // The record while parked, kept after waking until libtorrent has checked the resume data and
  // reports a settled status of its own, so the list shows it paused throughout.
  std::shared_ptr<const ParkedRecord> record;
  uint64_t version = 0;  // the table's change count when this record last changed

  // Cached status, refreshed from state updates.
  bool have_status = false;
  Figures st;
  Clock::time_point status_at{};  // when `st` was taken
  std::vector<int64_t> file_progress;
  // Counters of the current live run.
  bool was_live = false;
  Clock::time_point run_mark{};
  uint64_t run_pieces = 0, run_bytes = 0;
  Clock::duration run_piece_time{};
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, SessionOptions opts)
      : ex_(ex), strand_(asio::make_strand(ex)), opts_(std::move(opts)), save_timer_(strand_), redial_timer_(strand_) {}

  // session.cpp: folders, store, libtorrent, listener, the first stored torrents.
  Status open();
  // session_alerts.cpp: starts the pump and the background restore.
  void start();
  // session_persistence.cpp: final resume data and DHT state, then libtorrent is closed.
  void close();

  // session_adding.cpp
  asio::awaitable<Result<AddedTorrent>> add(AddSource source, AddOptions options);
  // Ends every inspection of `ih` still waiting for metadata.
  asio::awaitable<void> cancel_inspections(lt::sha1_hash ih);
  // Removes a kept probe whose grace period ended, unless an add took it over meanwhile.
  asio::awaitable<void> expire_probe(lt::sha1_hash ih, uint64_t generation);
  // session_statistics.cpp
  asio::awaitable<Result<std::vector<TorrentSummary>>> list();
  asio::awaitable<Result<ListingChanges>> list_changes(uint64_t since);
  asio::awaitable<Result<TorrentStats>> stats(TorrentId id);
  asio::awaitable<Result<TorrentContents>> details(TorrentId id);
  asio::awaitable<Result<std::vector<PeerEntry>>> peers(TorrentId id);
  asio::awaitable<Result<std::vector<std::string>>> trackers(TorrentId id);
  // session_control.cpp
  asio::awaitable<Status> pause(TorrentId id);
  asio::awaitable<Status> resume(TorrentId id);
  asio::awaitable<Status> remove(TorrentId id, bool delete_files);
  Result<FileLocation> locate_file(TorrentId id, uint64_t file_index);
  Status include_file(TorrentId id, uint64_t file_index);
  // session_options.cpp
  asio::awaitable<Result<TorrentOptions>> options(TorrentId id);
  asio::awaitable<Status> set_options(TorrentId id, TorrentOptionsChange change);
  asio::awaitable<Status> verify(TorrentId id);
  asio::awaitable<Status> announce(TorrentId id);
  asio::awaitable<Result<std::string>> magnet_link(TorrentId id);
  asio::awaitable<Result<std::string>> torrent_file(TorrentId id);
  void set_seeding_goals(SeedingGoals goals);
  void set_queue_limits(QueueLimits limits);
  asio::awaitable<Status> move_in_queue(TorrentId id, engine::QueueMove move);
  // session_parking.cpp
  size_t loaded_count() const;
  // session_alerts.cpp
  uint64_t subscribe(EventListener l);
  void unsubscribe(uint64_t token);

  Executor ex_;
  asio::strand<Executor> strand_;
  SessionOptions opts_;
  std::unique_ptr<lt::session> ses_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerNetwork> network_;

 private:
  // ---- state

  // Strand-only state.
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::map<lt::sha1_hash, std::set<std::string>> probe_peers_;  // list-only probes: peers met
  // Probes whose metadata arrived, kept for a while with their connections: an add of the same
  // magnet (the user's next click) takes the handle over instead of fetching again, and the
  // peers that connected in are not dropped in between (a dropped peer waits a minute before it
  // dials again).
  struct KeptProbe {
    lt::torrent_handle h;
    std::shared_ptr<const lt::torrent_info> ti;
    std::set<std::string> seen;
    uint64_t generation = 0;
  };
  std::map<lt::sha1_hash, KeptProbe> kept_probes_;
  // Inspections waiting for their metadata; a cancel ends them and removes their probe.
  std::multimap<lt::sha1_hash, std::shared_ptr<Waiter>> fetching_;
  uint64_t probe_generation_ = 0;
  std::set<lt::sha1_hash> busy_;                                 // adds in flight per info hash
  asio::steady_timer save_timer_;
  asio::steady_timer redial_timer_;  // ends a moment of immediate reconnects (redial_at_once)
  int min_reconnect_time_ = 60;      // the session's own value, restored after that moment
  bool closed_ = false;
  // Stored torrents not yet handed to libtorrent (restored in batches after start).
  static constexpr size_t kLoadBatch = 256;
  std::deque<StoredTorrent> to_load_;
  std::unordered_set<TorrentId> loading_ids_;
  std::unordered_set<std::string> loading_hashes_;
  // Resume data from the alerts of one drain, stored in one transaction.
  std::vector<std::pair<uint64_t, std::string>> resume_batch_;

  // Guarded by mu_: the torrent table (read by locate_file/include_file from any thread).
  mutable std::mutex mu_;
  std::map<TorrentId, Entry> torrents_;
  // The live handle of a torrent, copied out under the lock; nullopt for an unknown id.
  std::optional<lt::torrent_handle> handle_of(TorrentId id) const {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return std::nullopt;
    return it->second.h;
  }
  std::unordered_map<lt::torrent_handle, TorrentId> by_handle_;
  std::unordered_map<lt::sha1_hash, TorrentId> by_hash_;  // v1 info hash -> id
  uint64_t next_id_ = 1;
  uint64_t changes_ = 0;  // counts changes of the listing: records, additions, removals
  void touch(Entry& e) { e.version = ++changes_; }

  std::unique_ptr<Store> store_;

  // One path object per output folder, whatever the number of torrents in it.
  std::mutex folders_mu_;
  std::unordered_map<std::string, std::shared_ptr<const stdfs::path>> folders_;
  std::shared_ptr<const stdfs::path> intern_folder(const stdfs::path& folder) {
    std::lock_guard lk(folders_mu_);
    auto& p = folders_[folder.string()];
    if (!p) p = std::make_shared<const stdfs::path>(folder);
    return p;
  }

  std::mutex listeners_mu_;
  std::map<uint64_t, EventListener> listeners_;
  uint64_t next_token_ = 1;

  // ---- session_ports.cpp
  // Binds the first free port of the range, tunes the transport, starts the peer network.
  Status start_listening();
  Status bind_listener();
  // For a few seconds, lets libtorrent reconnect to peers it was just connected to (it otherwise
  // waits min_reconnect_time, a minute): after a resume, and after a local peer was moved to TCP.
  void redial_at_once();

  // ---- session_persistence.cpp
  stdfs::path dht_path() const { return opts_.session_folder / "dht.dat"; }
  Status open_store();
  // Session parameters holding the saved DHT state (empty without DHT or a saved state).
  Result<lt::session_params> dht_state();
  // libtorrent's session over `params` with our settings, made on a thread of its own.
  std::future<Result<std::unique_ptr<lt::session>>> make_session(lt::session_params params);
  // Reads the store row by row (libtorrent need not be there yet): paused torrents are parked,
  // the others queued for restore_first and load_batch.
  Status restore_stored();
  // Restores the first batch of the queued torrents now (a failure fails the start).
  Status restore_first();
  // What libtorrent is given for a stored torrent (its metainfo parsed, resume data checked
  // against the files on disk); "error deserializing session database" for damaged metainfo.
  Result<lt::add_torrent_params> restore_params(const StoredTorrent& t);
  Status restore(const StoredTorrent& t);
  void load_batch();
  // Waits while torrent `id` (or info hash `hex`) is still waiting to be restored.
  asio::awaitable<void> until_loaded(std::optional<TorrentId> id, std::string hex = {});
  // Queues a change to the store and waits for its commit with the strand free meanwhile, so
  // that changes made together (a user pausing thousands) share one transaction.
  asio::awaitable<Status> committed(const std::function<void(Store::Done)>& submit);
  void schedule_save();
  // Returns the heap's free pages to the system (after loading, and with every periodic save).
  void release_free_memory();
  void flush_resume();
  void save_dht();

  // ---- session_parking.cpp
  // Parks a stored paused torrent; false when its record cannot be known without libtorrent
  // (no usable resume data, or files on disk that libtorrent would check): it is restored.
  bool park(StoredTorrent& t);
  // Hands a parked torrent to libtorrent, paused, from its stored row; any thread, no effect on a
  // torrent that is not parked. "torrent N not found" for an unknown id.
  Status wake(TorrentId id);
  // The one way in for operations that need a torrent's handle: wakes it when parked and, with
  // `settle`, waits until libtorrent has checked its resume data (what a resume or a removal does
  // next does not depend on that). An unknown id is left to the caller's error.
  asio::awaitable<Status> ensure_live(TorrentId id, bool settle = true);
  // Serialises wakes (from the strand and from locate_file/include_file's threads) and guards
  // ses_ against close for them.
  std::mutex wake_mu_;

  // ---- session_alerts.cpp
  void drain();
  void handle(lt::alert* a);
  void emit(TorrentEvent ev);
  std::optional<TorrentId> id_of(const lt::torrent_handle& h);
  // Takes a fresh status into the record (mu_ held) and starts a new live run when it goes live.
  void refresh(Entry& e, const lt::torrent_status& st);
  std::shared_ptr<Waiter> expect(std::function<bool(lt::alert*)> match, Clock::duration timeout);
  asio::awaitable<bool> wait(std::shared_ptr<Waiter> w);

  // ---- session_adding.cpp
  // One add, probe or removal per info hash at a time: a real add must not meet a probe's handle,
  // nor a removal still in flight. claim() waits for the hash (false when closing or after 20 min).
  asio::awaitable<bool> claim(lt::sha1_hash ih);
  struct Claim {
    SessionImpl* s;
    lt::sha1_hash ih;
    ~Claim() { s->busy_.erase(ih); }
  };
  asio::awaitable<Result<AddedTorrent>> add_magnet(lt::add_torrent_params atp, AddOptions options);
  asio::awaitable<Result<AddedTorrent>> probe_existing(TorrentId id);
  asio::awaitable<void> remove_probe(lt::torrent_handle h, lt::sha1_hash ih);
  void keep_probe(lt::torrent_handle h, lt::sha1_hash ih, std::shared_ptr<const lt::torrent_info> ti, std::set<std::string> seen);
  Result<AddedTorrent> finish_add(lt::torrent_handle h, std::shared_ptr<const lt::torrent_info> ti, std::string metainfo,
                                  std::vector<std::string> trackers, const AddOptions& o, const stdfs::path& folder,
                                  bool created_folder, bool adopted);
  AddedTorrent record_of(const Entry& e) const;
  // existing_torrent_files, run on the shared pool: it reads and hashes what is on disk.
  asio::awaitable<Result<std::vector<uint64_t>>> existing_files(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                               std::optional<std::vector<uint64_t>> only);

  // ---- session_statistics.cpp
  // Folds the statuses libtorrent changed since the last call into the records.
  asio::awaitable<void> update_statuses();
  TorrentStats make_stats(const Entry& e) const;
  TorrentSummary summary_of(const Entry& e) const;

  // ---- session_control.cpp
  asio::awaitable<Status> set_paused(TorrentId id, bool pause);

  // ---- session_options.cpp
  // The stored row of a torrent, for what needs its metainfo while it is parked.
  asio::awaitable<Result<StoredTorrent>> stored_row(TorrentId id);
  // Seeding goals: checked every few seconds while one may apply; torrents that reached theirs
  // are paused and marked.
  SeedingGoals goals_;
  std::unique_ptr<asio::steady_timer> goal_timer_;
  bool goal_check_running_ = false;
  void schedule_goal_check();
  asio::awaitable<void> check_goals();
  // The torrents whose goal is reached now (mu_ held).
  std::vector<TorrentId> goals_reached() const;
  void cleanup_folders(const stdfs::path& folder, const std::vector<stdfs::path>& dirs, bool created_folder);
};

}  // namespace velmora::engine::session
