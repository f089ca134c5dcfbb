/*
 * Answers questions about torrents: statistics, listings, contents, peers and trackers. For
 * listings, update_statuses has libtorrent report what changed and waits while that is folded into
 * the cached entries; stats instead queries one torrent and refreshes its entry. In both cases
 * make_stats derives the figures from the entry alone, plus any network problem. Parked torrents
 * are answered from their record or stored fields, except by details, which has to wake them.
 * Entries are read under mu_, which is released before libtorrent is queried through a handle, so
 * a torrent is looked up again afterwards.
 */
#include "engine/session/session_impl.hpp"

#include <algorithm>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>

#include "support/fs.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

namespace {

// The size of the torrent's files without its padding.
uint64_t data_size(const lt::file_storage& fst) {
  uint64_t n = 0;
  for (auto i : fst.file_range())
    if (!fst.pad_file_at(i)) n += uint64_t(fst.file_size(i));
  return n;
}

}  // namespace

// The caller holds mu_. The cases are tried in a fixed order (record, no status yet, error,
// checking, then live, queued or paused), and each early return leaves the remaining fields at
// their defaults.
TorrentStats SessionImpl::make_stats(const Entry& e) const {
  TorrentStats s;
  // Tests the record and not parked: wake clears only parked, so a torrent just loaded goes on
  // reporting its record for as long as the entry has one.
  if (e.record) {
    const auto& r = *e.record;
    s.state = TorrentState::Paused;
    s.file_progress = r.file_progress;
    s.progress_bytes = r.progress_bytes;
    s.uploaded_bytes = r.uploaded_bytes;
    s.total_bytes = r.total_bytes;
    s.finished = r.finished;
    s.goal_reached = e.options.seed_goal_reached;
    return s;
  }
  const auto& st = e.st;
  if (!e.have_status) {
    s.state = TorrentState::Initializing;
    s.total_bytes = e.ti ? data_size(e.ti->files()) : 0;
    return s;
  }
  s.uploaded_bytes = uint64_t(st.all_time_upload);
  const bool checking = is_initializing(st);
  uint64_t sel_total = 0, sel_done = 0;
  // Without metadata nothing can be called complete.
  bool complete = e.ti != nullptr;
  if (e.ti) {
    const auto& fst = e.ti->files();
    // Sums over the selected files only. Two files of 100 and 50 bytes with 100 and 20 done give a
    // total of 150, 120 done and complete false. A file with no progress entry counts as 0.
    for (auto i : fst.file_range()) {
      uint64_t k = uint64_t(static_cast<int>(i));
      if (!is_selected(e.only_files, k) || fst.pad_file_at(i)) continue;
      uint64_t len = uint64_t(fst.file_size(i));
      uint64_t done = k < e.file_progress.size() ? uint64_t(e.file_progress[k]) : 0;
      sel_total += len;
      sel_done += std::min(done, len);
      if (done < len) complete = false;
    }
  }
  // Comes before the checking case, so a torrent that failed while being checked shows its error.
  if (st.errc) {
    s.state = TorrentState::Error;
    std::string msg = st.errc.message();
    // error_file is negative when the error concerns no particular file.
    if (e.ti && st.error_file >= lt::file_index_t{0} && st.error_file < e.ti->files().end_file())
      msg += " (" + fs::lossy_utf8((e.folder() / e.ti->files().file_path(st.error_file)).string()) + ")";
    s.error = Error("torrent error", {msg}).engine_text();
    // If no selected file has any bytes, complete is true even with no progress read, so it counts
    // here only once progress is there.
    s.finished = st.is_finished || (complete && !e.file_progress.empty());
    s.total_bytes = sel_total;
    s.progress_bytes = sel_done;
    return s;
  }
  if (checking) {
    s.state = TorrentState::Initializing;
    s.checking = st.state == lt::torrent_status::checking_files;
    s.total_bytes = e.ti ? data_size(e.ti->files()) : 0;
    // While checking, progress is libtorrent's fraction of all files, selected or not: 0.25 of
    // 4000 bytes gives 1000.
    s.progress_bytes = uint64_t(double(st.progress) * double(s.total_bytes));
    return s;
  }
  // Paused in libtorrent is not yet paused by the user: a queued torrent whose entry is not marked
  // paused is only waiting its turn.
  s.state = !(st.flags & lt::torrent_flags::paused) ? TorrentState::Live
            : (is_queued(st) && !e.paused)          ? TorrentState::Queued
                                                    : TorrentState::Paused;
  // libtorrent counts from 0 and gives -1 outside the queue; the first torrent is shown as 1.
  if (st.queue_position >= 0 && !e.paused) s.queue_position = uint64_t(st.queue_position) + 1;
  s.goal_reached = s.state == TorrentState::Paused && e.options.seed_goal_reached;
  // Per listed file: padding is not listed.
  s.file_progress.reserve(e.file_progress.size());
  // Dropping padding shifts the positions: for data, padding, data the result has two values, and
  // the second belongs to libtorrent's file 2.
  for (size_t k = 0; k < e.file_progress.size(); ++k) {
    if (e.ti && e.ti->files().pad_file_at(lt::file_index_t{int(k)})) continue;
    s.file_progress.push_back(uint64_t(std::max<int64_t>(e.file_progress[k], 0)));
  }
  s.total_bytes = sel_total;
  s.progress_bytes = sel_done;
  s.finished = complete;
  if (s.state == TorrentState::Live) {
    LiveStats l;
    l.snapshot.downloaded_and_checked_bytes = e.run_bytes;
    l.snapshot.downloaded_and_checked_pieces = e.run_pieces;
    l.snapshot.fetched_bytes = uint64_t(std::max<int64_t>(st.total_payload_download, 0));
    l.snapshot.uploaded_bytes = uint64_t(std::max<int64_t>(st.total_payload_upload, 0));
    l.snapshot.total_piece_download_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(e.run_piece_time).count());
    auto& ps = l.snapshot.peer_stats;
    ps.live = uint64_t(std::max(st.num_peers, 0));
    // num_connections includes connections still being set up: 12 of them with 9 peers leaves 3
    // connecting. The clamps keep a negative difference from becoming a huge unsigned number.
    ps.connecting = uint64_t(std::max(st.num_connections - st.num_peers, 0));
    ps.queued = uint64_t(std::max(st.connect_candidates, 0));
    ps.seen = uint64_t(std::max(st.list_peers, 0));
    // Known peers that are neither candidates nor connected: 50 known, 30 candidates and 12
    // connections give 8.
    ps.dead = uint64_t(std::max(st.list_peers - st.connect_candidates - st.num_connections, 0));
    if (e.run_pieces > 0) l.average_piece_download_time = std::chrono::duration_cast<std::chrono::nanoseconds>(e.run_piece_time) / e.run_pieces;
    l.download_bytes_per_sec = st.download_payload_rate;
    l.upload_bytes_per_sec = st.upload_payload_rate;
    // Cannot wrap around, since each file added at most its own length to sel_done. With 1000000
    // bytes left at 500000 per second the estimate is 2e9 ns, two seconds; at rate 0 it stays
    // unset.
    uint64_t left = sel_total - sel_done;
    if (left > 0 && st.download_payload_rate > 0)
      l.time_remaining = std::chrono::nanoseconds(int64_t(double(left) / st.download_payload_rate * 1e9));
    s.live = l;
    // Why nothing may flow (a bound interface away, a proxy refusing us), in every live status.
    if (network_)
      if (auto why = network_->problem()) s.error = *why;
  }
  return s;
}

asio::awaitable<void> SessionImpl::update_statuses() {
  {
    // Parked torrents have no status to update: with only those, nothing to ask libtorrent.
    std::lock_guard lk(mu_);
    if (by_handle_.empty()) co_return;
  }
  // Ask for the statuses that changed since the last round; the pump folds them into the cache.
  std::function<bool(lt::alert*)> match = [](lt::alert* a) { return lt::alert_cast<lt::state_update_alert>(a) != nullptr; };
  // The waiter is registered before the request is posted, so the answer cannot slip past it.
  // After 2 seconds the caller goes on with what is cached.
  auto w = expect(std::move(match), 2s);
  ses_->post_torrent_updates(lt::status_flags_t{});
  co_await wait(w);
}

asio::awaitable<Result<std::vector<TorrentSummary>>> SessionImpl::list() {
  if (closed_) co_return fail("session is closed");
  co_await update_statuses();
  std::vector<TorrentSummary> out;
  std::lock_guard lk(mu_);
  out.reserve(torrents_.size());
  for (const auto& [id, e] : torrents_) out.push_back(summary_of(e));
  co_return out;
}

// The caller holds mu_. The name stays empty while there is neither metadata nor a record.
TorrentSummary SessionImpl::summary_of(const Entry& e) const {
  TorrentSummary t;
  t.id = e.id;
  t.info_hash = hex_of(e.ih);
  if (e.ti) t.name = fs::lossy_utf8(e.ti->name());
  else if (e.record) t.name = e.record->name;
  t.output_folder = fs::lossy_utf8(e.folder().string());
  t.stats = make_stats(e);
  return t;
}

// since is the version the caller got last time. With since 40 and a current version of 43,
// entries stamped 41 to 43 are summarised again; order lists every id, so a removed torrent shows
// by its absence.
asio::awaitable<Result<ListingChanges>> SessionImpl::list_changes(uint64_t since) {
  if (closed_) co_return fail("session is closed");
  co_await update_statuses();
  ListingChanges out;
  std::lock_guard lk(mu_);
  // The network problem is part of each live torrent's statistics, so a change in it marks all
  // entries. This has to happen before the version is read.
  if (network_ && network_->take_problem_change())
    for (auto& [id, e] : torrents_) touch(e);
  out.version = changes_;
  if (since == changes_) {
    out.unchanged = true;
    co_return out;
  }
  out.order.reserve(torrents_.size());
  for (const auto& [id, e] : torrents_) {
    out.order.push_back(id);
    if (e.version > since) out.changed.push_back(summary_of(e));
  }
  co_return out;
}

asio::awaitable<Result<TorrentStats>> SessionImpl::stats(TorrentId id) {
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  {
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end() && it->second.parked) co_return make_stats(it->second);
  }
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  lt::torrent_status st;
  std::vector<int64_t> fp;
  try {
    st = h.status(lt::status_flags_t{});
    // Without metadata there are no files to report on and fp stays empty.
    if (st.has_metadata) h.file_progress(fp, lt::torrent_handle::piece_granularity);
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  // The torrent may have been removed while libtorrent was queried without the lock.
  if (it == torrents_.end()) co_return fail(not_found(id));
  refresh(it->second, st);
  it->second.file_progress = std::move(fp);
  co_return make_stats(it->second);
}

asio::awaitable<Result<TorrentContents>> SessionImpl::details(TorrentId id) {
  // The file list comes from the metainfo, which a parked entry does not hold.
  if (auto s = co_await ensure_live(id); !s) co_return fail(s.error());
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) co_return fail(not_found(id));
  const auto& e = it->second;
  TorrentContents d;
  d.id = id;
  d.info_hash = hex_of(e.ih);
  d.output_folder = fs::lossy_utf8(e.folder().string());
  if (e.ti) {
    d.name = fs::lossy_utf8(e.ti->name());
    d.files = file_entries(*e.ti, e.only_files);
  }
  co_return d;
}

asio::awaitable<Result<std::vector<PeerEntry>>> SessionImpl::peers(TorrentId id) {
  co_await until_loaded(id);
  {
    std::lock_guard lk(mu_);
    // A parked torrent has no connections; it gets the same answer as any torrent that is not
    // live.
    if (auto it = torrents_.find(id); it != torrents_.end() && it->second.parked) co_return fail("torrent is not live");
  }
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  std::vector<PeerEntry> out;
  try {
    auto st = h.status(lt::status_flags_t{});
    if (!is_live(st)) co_return fail("torrent is not live");
    std::vector<lt::peer_info> pi;
    h.get_peer_info(pi);
    for (const auto& p : pi) {
      if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
      PeerEntry pe;
      pe.address = endpoint_text(p.ip);
      auto& c = pe.counters;
      // local_connection marks a connection we opened ourselves, so its absence means the peer
      // came to us.
      c.incoming_connections = (p.flags & lt::peer_info::local_connection) ? 0 : 1;
      c.fetched_bytes = uint64_t(std::max<int64_t>(p.total_download, 0));
      c.connection_attempts = 1;
      c.connections = 1;
      c.errors = uint64_t(std::max(p.failcount, 0));
      // Derived from the bytes in blocks of 16384, not counted: 40000 bytes give 2.
      c.fetched_chunks = c.fetched_bytes / 16384;
      c.downloaded_and_checked_pieces = 0;
      out.push_back(std::move(pe));
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> SessionImpl::trackers(TorrentId id) {
  co_await until_loaded(id);
  lt::torrent_handle h;
  std::vector<std::string> stored;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    // Handle and stored list are copied under the lock because h.trackers() is called after its
    // release; the stored list also serves if the handle has become invalid.
    h = it->second.h;
    stored = it->second.trackers;
    if (it->second.parked) co_return stored;  // as libtorrent would list them: the stored ones
  }
  try {
    std::vector<std::string> out;
    for (const auto& t : h.trackers()) out.push_back(t.url);
    co_return out;
  } catch (const lt::system_error&) {
    co_return stored;
  }
}

}  // namespace velmora::engine::session
