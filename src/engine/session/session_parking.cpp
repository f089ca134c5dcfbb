// Parked torrents: a torrent stored as paused is not handed to libtorrent at start. It costs a
// small record instead of libtorrent's torrent (its metainfo, piece picker, storage and status:
// kilobytes each, times thousands), and it is listed at once. Whatever needs its handle wakes it
// first, through ensure_live (or wake, for the synchronous streaming hooks), which loads it from
// the store exactly as a restore at start would, fast resume included.
#include "engine/session/session_impl.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>

#include "support/fs.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

namespace {

// Whether a file of the torrent (or libtorrent's part file) is on disk: with no pieces recorded
// in the resume data, libtorrent then checks the data in full, and its record is not known
// before that. Any doubt counts as on disk.
bool any_file_on_disk(const lt::torrent_info& ti, const stdfs::path& folder) {
  std::error_code ec;
  if (stdfs::exists(folder / ("." + lt::aux::to_hex(ti.info_hashes().get_best()) + ".parts"), ec) || ec) return true;
  const auto& fst = ti.files();
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i)) continue;
    auto st = stdfs::symlink_status(folder / fst.file_path(i), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return true;
    if (stdfs::exists(st)) return true;
  }
  return false;
}

// The record libtorrent gives a torrent restored paused from `atp` once it has checked the
// resume data (as make_stats turns it into statistics); null when libtorrent would check the
// files first.
std::shared_ptr<const ParkedRecord> parked_record(const lt::add_torrent_params& atp,
                                                  const std::optional<std::vector<uint64_t>>& only,
                                                  const stdfs::path& folder) {
  const auto& ti = *atp.ti;
  if (atp.have_pieces.empty() && any_file_on_disk(ti, folder)) return nullptr;
  const auto& fst = ti.files();
  // libtorrent's file progress at piece granularity: the bytes of every piece it has, per file.
  std::vector<int64_t> done(size_t(fst.num_files()), 0);
  const int pieces = std::min(atp.have_pieces.end_index(), fst.end_piece());
  for (lt::piece_index_t p{0}; p < lt::piece_index_t{pieces}; ++p) {
    if (!atp.have_pieces[p]) continue;
    for (const auto& slice : fst.map_block(p, 0, fst.piece_size(p))) done[size_t(static_cast<int>(slice.file_index))] += slice.size;
  }
  auto r = std::make_shared<ParkedRecord>();
  r->name = fs::lossy_utf8(ti.name());
  r->uploaded_bytes = uint64_t(std::max<int64_t>(atp.total_uploaded, 0));
  r->file_progress.reserve(size_t(fst.num_files()));
  bool complete = true;
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i)) continue;  // progress is listed per listed file
    const auto k = uint64_t(static_cast<int>(i));
    const uint64_t got = uint64_t(std::max<int64_t>(done[k], 0));
    r->file_progress.push_back(got);
    if (!is_selected(only, k)) continue;
    const uint64_t len = uint64_t(fst.file_size(i));
    r->total_bytes += len;
    r->progress_bytes += std::min(got, len);
    if (got < len) complete = false;
  }
  r->finished = complete;
  return r;
}

}  // namespace

size_t SessionImpl::loaded_count() const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(torrents_.begin(), torrents_.end(), [](const auto& kv) { return !kv.second.parked; }));
}

bool SessionImpl::park(StoredTorrent& t) {
  if (t.resume.empty()) return false;
  auto atp = restore_params(t);
  if (!atp || !same_torrent(atp->info_hashes, atp->ti->info_hashes())) return false;  // resume data unusable
  auto record = parked_record(*atp, t.only_files, t.output_folder);
  if (!record) return false;
  Entry e;
  e.id = t.id;
  e.ih = key_of(atp->ti->info_hashes());
  e.trackers = std::move(t.trackers);
  e.folder_path = intern_folder(t.output_folder);
  e.only_files = std::move(t.only_files);
  e.paused = true;
  e.created_folder = t.created_folder;
  e.options = t.options;
  e.parked = true;
  e.record = std::move(record);
  std::lock_guard lk(mu_);
  touch(e);
  by_hash_[e.ih] = e.id;
  torrents_.emplace(e.id, std::move(e));
  return true;
}

Status SessionImpl::wake(TorrentId id) {
  std::lock_guard wl(wake_mu_);
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    if (!it->second.parked) return {};
  }
  if (!ses_) return fail("session is closed");
  auto row = store_->load_one(id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  (*row)->paused = true;
  auto atp = restore_params(**row);
  if (!atp) return fail(atp.error());
  auto ti = atp->ti;
  lt::error_code ec;
  lt::torrent_handle h = ses_->add_torrent(std::move(*atp), ec);
  if (ec) return fail("error restoring torrent " + std::to_string(id), ec.message());
  if ((*row)->options.first_last_pieces_first) apply_options(h, *ti, (*row)->options, (*row)->only_files);
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) {
    ses_->remove_torrent(h);
    return fail(not_found(id));
  }
  auto& e = it->second;
  e.h = h;
  e.ti = std::move(ti);
  e.parked = false;
  by_handle_[h] = id;
  return {};
}

asio::awaitable<Status> SessionImpl::ensure_live(TorrentId id, bool settle) {
  co_await until_loaded(id);
  if (closed_) co_return fail("session is closed");
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end() || !it->second.parked) co_return Status{};
  }
  if (auto s = wake(id); !s) co_return fail(s.error());
  if (!settle) co_return Status{};
  auto found = handle_of(id);
  if (!found) co_return Status{};
  const lt::torrent_handle h = *found;
  // Until libtorrent has checked the resume data, the torrent reports "initializing"; a torrent
  // loaded at start is past that. Alerts are handled on this strand only, so none is missed
  // between here and the wait.
  std::function<bool(lt::alert*)> checked = [h](lt::alert* a) {
    if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a))
      return sc->handle == h && sc->prev_state == lt::torrent_status::checking_resume_data;
    if (auto* tc = lt::alert_cast<lt::torrent_checked_alert>(a)) return tc->handle == h;
    if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) return te->handle == h;
    return false;
  };
  auto w = expect(std::move(checked), 10s);
  try {
    if (h.status(lt::status_flags_t{}).state != lt::torrent_status::checking_resume_data) w->done = true;
  } catch (const lt::system_error&) {
    w->done = true;
  }
  co_await wait(w);
  try {
    auto st = h.status(lt::status_flags_t{});
    std::vector<int64_t> fp;
    const bool want_fp = st.has_metadata && !is_checking(st);
    if (want_fp) h.file_progress(fp, lt::torrent_handle::piece_granularity);
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      refresh(it->second, st);
      if (want_fp) it->second.file_progress = std::move(fp);
    }
  } catch (const lt::system_error&) {
  }
  co_return Status{};
}

}  // namespace velmora::engine::session
