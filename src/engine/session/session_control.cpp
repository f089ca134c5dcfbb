#include "engine/session/session_impl.hpp"

#include <algorithm>
#include <set>

#include <libtorrent/alert_types.hpp>

namespace velmora::engine::session {

using namespace std::chrono_literals;

asio::awaitable<Status> SessionImpl::pause(TorrentId id) { co_return co_await set_paused(id, true); }

asio::awaitable<Status> SessionImpl::resume(TorrentId id) { co_return co_await set_paused(id, false); }

asio::awaitable<Status> SessionImpl::set_paused(TorrentId id, bool pause) {
  const char* kCtx = pause ? "error pausing torrent" : "error unpausing torrent";
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  if (pause) {
    // A parked torrent is paused: nothing to wake.
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end() && it->second.parked)
      co_return fail(ctx(kCtx, "torrent is already paused"));
  } else if (auto s = co_await ensure_live(id, false); !s) {
    co_return fail(s.error().context(kCtx));
  }
  // What the change depends on. A pause takes it from the cached status, so that pausing thousands
  // does not wait on libtorrent's thread once per torrent; only when that status is missing or
  // would refuse is it asked afresh, so a refusal never rests on a stale figure. A resume always
  // asks: it must see an error that came up since the last state update, to start over.
  struct Gate {
    bool error = false, paused = false, initializing = false;
  };
  std::optional<Gate> gate;
  bool forced = false;
  lt::torrent_handle h;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    const Entry& e = it->second;
    h = e.h;
    if (pause && e.have_status && !e.st.errc && !is_initializing(e.st)) gate = Gate{false, e.paused, false};
    forced = e.options.force_start;
  }
  try {
    if (!gate) {
      auto st = h.status(lt::status_flags_t{});
      // Waiting in the queue is not paused: the user may pause it.
      gate = Gate{bool(st.errc), bool(st.flags & lt::torrent_flags::paused) && !is_queued(st), is_initializing(st)};
    }
    if (pause) {
      if (gate->error) co_return fail(ctx(kCtx, "can't pause torrent in error state"));
      if (gate->paused) co_return fail(ctx(kCtx, "torrent is already paused"));
      if (gate->initializing) co_return fail(ctx(kCtx, "torrent is initializing, can't pause"));
      // Out of the queue: a torrent paused by the user never starts by itself.
      h.unset_flags(lt::torrent_flags::auto_managed);
      h.pause();
    } else if (gate->error) {
      // Start over: the data on disk is checked again.
      h.clear_error();
      h.force_recheck();
      if (!forced) h.set_flags(lt::torrent_flags::auto_managed);
      h.resume();
    } else if (gate->paused) {
      // Pausing closed every connection, and libtorrent waits a minute before it dials a peer
      // it was connected to: let it reconnect to the known peers now, and ask for fresh ones.
      redial_at_once();
      if (!forced) h.set_flags(lt::torrent_flags::auto_managed);
      h.resume();
      h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
      if (opts_.enable_dht) h.force_dht_announce();
    } else {
      co_return fail(ctx(kCtx, "torrent is already live"));
    }
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
    // A pause reaches the cached status with the next state update (libtorrent handles it before
    // the next post_torrent_updates); a resumed torrent must show live at once.
    std::optional<lt::torrent_status> now;
    if (!pause) now = h.status(lt::status_flags_t{});
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      it->second.paused = pause;
      if (now) refresh(it->second, *now);
      else touch(it->second);
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  auto stored = co_await committed([&](Store::Done done) { store_->set_paused(id, pause, std::move(done)); });
  if (!stored) co_return fail(stored.error().context(kCtx));
  co_return Status{};
}

void SessionImpl::cleanup_folders(const stdfs::path& folder, const std::vector<stdfs::path>& dirs, bool created_folder) {
  // Deepest first; never above the output folder.
  std::vector<stdfs::path> sorted = dirs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : sorted) {
    std::error_code ec;
    if (stdfs::is_directory(d, ec) && stdfs::is_empty(d, ec)) stdfs::remove(d, ec);
  }
  if (created_folder) {
    std::error_code ec;
    if (stdfs::is_directory(folder, ec) && stdfs::is_empty(folder, ec)) stdfs::remove(folder, ec);
  }
}

asio::awaitable<Status> SessionImpl::remove(TorrentId id, bool delete_files) {
  const char* kCtx = delete_files ? "error deleting torrent with files" : "error forgetting torrent";
  if (closed_) co_return fail("session is closed");
  lt::sha1_hash ih;
  if (auto s = co_await ensure_live(id, false); !s) co_return fail(s.error().context(kCtx));
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(ctx(kCtx, "no such torrent in db"));
    ih = it->second.ih;
  }
  if (!co_await claim(ih)) co_return fail("session is closed");
  Claim release{this, ih};
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(ctx(kCtx, "no such torrent in db"));
    e = it->second;
  }
  auto del_error = std::make_shared<lt::error_code>();
  std::function<bool(lt::alert*)> match = [ih, delete_files, del_error](lt::alert* a) {
    if (!delete_files) {
      auto* r = lt::alert_cast<lt::torrent_removed_alert>(a);
      return r && known_as(r->info_hashes, ih);
    }
    if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) return known_as(d->info_hashes, ih);
    if (auto* f = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
      if (!known_as(f->info_hashes, ih)) return false;
      *del_error = f->error;
      return true;
    }
    return false;
  };
  auto w = expect(std::move(match), 30s);
  try {
    e.h.pause();
    ses_->remove_torrent(e.h, delete_files ? lt::session::delete_files : lt::remove_flags_t{});
  } catch (const lt::system_error&) {
  }
  {
    std::lock_guard lk(mu_);
    torrents_.erase(id);
    by_handle_.erase(e.h);
    by_hash_.erase(e.ih);
    ++changes_;
  }
  emit({TorrentEvent::Kind::Removed, id});
  auto db = store_->remove(id);
  bool done = co_await wait(w);
  std::vector<stdfs::path> dirs;
  if (e.ti) {
    const auto& fst = e.ti->files();
    std::set<stdfs::path> set;
    for (auto i : fst.file_range()) {
      stdfs::path rel = stdfs::path(fst.file_path(i)).parent_path();
      for (; !rel.empty(); rel = rel.parent_path()) set.insert(e.folder() / rel);
    }
    dirs.assign(set.begin(), set.end());
  }
  cleanup_folders(e.folder(), dirs, e.created_folder);
  if (!db) co_return fail(db.error().context(kCtx));
  if (delete_files) {
    if (!done) co_return fail(Error(kCtx, {"torrent deleted, but could not delete files", "timed out"}));
    // A foreign file in a torrent folder is not a failure: our files are gone.
    if (*del_error && *del_error != boost::system::errc::directory_not_empty)
      co_return fail(Error(kCtx, {"torrent deleted, but could not delete files", del_error->message()}));
  }
  co_return Status{};
}

// ---------------------------------------------------------------- streaming hooks

Result<FileLocation> SessionImpl::locate_file(TorrentId id, uint64_t file_index) {
  if (auto s = wake(id); !s) return fail(s.error());
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return fail(not_found(id));
  const auto& e = it->second;
  if (!e.ti) return fail("torrent metadata is not resolved");
  const auto& fst = e.ti->files();
  auto own = ListedFiles(fst).torrent_index(file_index);
  if (!own) return fail("invalid file");
  const lt::file_index_t fi = *own;
  FileLocation loc;
  loc.handle = e.h;
  loc.id = id;
  loc.file_index = file_index;
  loc.torrent_file = fi;
  loc.offset = fst.file_offset(fi);
  loc.length = fst.file_size(fi);
  loc.piece_length = fst.piece_length();
  loc.num_pieces = fst.num_pieces();
  loc.path = e.folder() / fst.file_path(fi);
  return loc;
}

Status SessionImpl::include_file(TorrentId id, uint64_t file_index) {
  lt::torrent_handle h;
  bool changed = false;
  std::optional<std::vector<uint64_t>> only;
  if (auto s = wake(id); !s) return fail(s.error());
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    auto& e = it->second;
    if (!e.ti) return fail("torrent metadata is not resolved");
    const ListedFiles listed(e.ti->files());
    auto own = listed.torrent_index(file_index);
    if (!own) return fail("invalid file");
    file_index = uint64_t(static_cast<int>(*own));
    h = e.h;
    if (!is_selected(e.only_files, file_index)) {
      e.only_files->push_back(file_index);
      std::sort(e.only_files->begin(), e.only_files->end());
      if (e.only_files->size() >= listed.size()) e.only_files.reset();
      changed = true;
      only = e.only_files;
      e.record.reset();  // its totals were for the old selection
      touch(e);
    }
  }
  if (!changed) return {};
  try {
    h.file_priority(lt::file_index_t{int(file_index)}, lt::default_priority);
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
  } catch (const lt::system_error&) {
    return fail(not_found(id));
  }
  return store_->set_only_files(id, only);
}

}  // namespace velmora::engine::session
