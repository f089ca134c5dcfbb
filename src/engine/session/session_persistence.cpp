/*
 * Moves torrents and the DHT state between disk and libtorrent: at start, at intervals while
 * running, and on close. open_store has to come first; restore_stored then parks the paused
 * torrents it can and queues the rest in to_load_, which restore_first and later load_batch drain
 * through restore. loading_ids_ and loading_hashes_ mirror that queue, so until_loaded can hold a
 * request back while its torrent is still in it. Resume data is asked for by schedule_save and
 * close, arrives as libtorrent alerts, and is written by flush_resume from resume_batch_. close
 * runs this path one last time before it destroys the session.
 */
#include "engine/session/session_impl.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <future>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "support/fs.hpp"
#include "support/log.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

// Every file with completed pieces must be on disk at its full size before resume data is
// trusted: libtorrent does not notice files that shrank or vanished while we were closed.
static bool resume_matches_disk(const lt::add_torrent_params& atp, const lt::torrent_info& ti, const stdfs::path& folder) {
  const auto& fst = ti.files();
  // Resume data that claims no piece makes no claim the disk could contradict.
  if (atp.have_pieces.empty()) return true;
  for (auto i : fst.file_range()) {
    // An empty file has no last byte: the offset file_size - 1 used below would be -1.
    if (fst.pad_file_at(i) || fst.file_size(i) == 0) continue;
    int idx = static_cast<int>(i);
    // An unwanted file may be absent or short without harm. An index past the end of
    // file_priorities counts as wanted.
    if (idx < int(atp.file_priorities.size()) && atp.file_priorities[size_t(idx)] == lt::dont_download) continue;
    // The pieces of the file's first and last byte. With 16384-byte pieces, a file of 30000 bytes
    // at offset 20000 ends at byte 49999 and spans pieces 1 to 3. A piece shared with a
    // neighbouring file counts for both.
    auto first = fst.map_file(i, 0, 1).piece;
    auto last = fst.map_file(i, fst.file_size(i) - 1, 1).piece;
    bool any = false;
    for (auto p = first; p <= last && !any; ++p)
      any = p < atp.have_pieces.end_index() && atp.have_pieces[p];
    if (!any) continue;
    std::error_code ec;
    auto path = folder / fst.file_path(i);
    auto size = stdfs::file_size(path, ec);
    // A file that is too long passes. One short or unreadable file is enough to reject the
    // recorded pieces of the whole torrent, which restore_params then clears.
    if (ec || int64_t(size) < fst.file_size(i)) return false;
  }
  return true;
}

Status SessionImpl::open_store() {
  auto store = Store::open(opts_.session_folder);
  if (!store) return fail(store.error());
  store_ = std::move(*store);
  return {};
}

// With DHT off or no saved state this returns default parameters; a state file that is there but
// cannot be read or decoded is an error.
Result<lt::session_params> SessionImpl::dht_state() {
  lt::session_params params;
  if (std::error_code ec; opts_.enable_dht && stdfs::exists(dht_path(), ec)) {
    auto buf = fs::read_file(dht_path());
    if (!buf) return fail(buf.error().context("error initializing persistent DHT"));
    try {
      params = lt::read_session_params(lt::span<const char>(buf->data(), long(buf->size())), lt::session_handle::save_dht_state);
    } catch (const std::exception& e) {
      return fail("error initializing persistent DHT", e.what());
    }
    lt::error_code bec;
    lt::bdecode(lt::span<const char>(buf->data(), long(buf->size())), bec);
    if (bec) return fail("error initializing persistent DHT", bec.message());
  }
  return params;
}

Status SessionImpl::restore_stored() {
  // Row by row, keeping of a paused torrent only its record.
  auto next = store_->load_each([&](StoredTorrent& t) -> Status {
    // park moves fields out of t only once it can no longer refuse, so a row it turns down is
    // still whole when it is queued below.
    if (t.paused && park(t)) return {};
    loading_ids_.insert(t.id);
    loading_hashes_.insert(t.info_hash);
    to_load_.push_back(std::move(t));
    return {};
  });
  if (!next) return fail(next.error());
  next_id_ = *next;
  release_free_memory();
  return {};
}

Status SessionImpl::restore_first() {
  // The first batch now, so that a small session is complete when create returns; the rest in
  // the background (start), so that the window shows at once with thousands of torrents.
  for (size_t k = 0; k < kLoadBatch && !to_load_.empty(); ++k) {
    const StoredTorrent& t = to_load_.front();
    // A failure here fails the call, while load_batch only logs one. t refers to the front of the
    // queue, so pop_front has to come after its last use.
    if (auto s = restore(t); !s) return fail(s.error().context("error opening session store"));
    loading_ids_.erase(t.id);
    loading_hashes_.erase(t.info_hash);
    to_load_.pop_front();
  }
  return {};
}

void SessionImpl::release_free_memory() {
  // What parsing thousands of stored torrents (or building a listing of them) left free stays
  // resident until the allocator is asked to give it back.
  malloc_trim(0);
}

// Builds libtorrent's parameters from a stored row, for restore, park and wake alike. The resume
// data is only the base: folder, selection, trackers, pause state and options are then set from
// the row, so the row wins where they differ. Metainfo that does not parse is an error; unusable
// resume data is not.
Result<lt::add_torrent_params> SessionImpl::restore_params(const StoredTorrent& t) {
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<const char>(t.metainfo.data(), long(t.metainfo.size())), ec, lt::from_span);
  if (ec) return fail("error deserializing session database", "torrent " + std::to_string(t.id) + ": " + ec.message());
  lt::add_torrent_params atp;
  if (!t.resume.empty()) {
    lt::error_code rec;
    auto r = lt::read_resume_data(lt::span<const char>(t.resume.data(), long(t.resume.size())), rec);
    // Otherwise atp stays at its defaults, with no info hashes, which is how park notices that the
    // resume data was unusable.
    if (!rec && same_torrent(r.info_hashes, ti->info_hashes())) atp = std::move(r);
  }
  atp.ti = ti;
  atp.save_path = t.output_folder;
  atp.file_priorities = priorities_for(ti->num_files(), t.only_files);
  // Has to follow the assignment of file_priorities, because files that are not selected are left
  // out of the comparison. Without recorded pieces libtorrent checks the files itself.
  if (!resume_matches_disk(atp, *ti, t.output_folder)) {
    atp.have_pieces.clear();
    atp.verified_pieces.clear();
    atp.unfinished_pieces.clear();
  }
  atp.trackers = t.trackers;
  // The tiers were numbered for the resume data's own tracker list, which has just been replaced.
  atp.tracker_tiers.clear();
  // The flags saved in the resume data are cleared so that the row alone decides. A paused torrent
  // gets paused without auto_managed, or libtorrent's queue could start it; a force-started one
  // gets neither flag and runs outside the queue.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode |
                 lt::torrent_flags::stop_when_ready);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  if (t.paused) atp.flags |= lt::torrent_flags::paused;
  else if (!t.options.force_start) atp.flags |= lt::torrent_flags::auto_managed;  // the queue decides
  apply_options(atp, t.options);
  return atp;
}

Status SessionImpl::restore(const StoredTorrent& t) {
  auto atp = restore_params(t);
  if (!atp) return fail(atp.error());
  // Taken before *atp is moved into add_torrent; the entry shares this metainfo.
  auto ti = atp->ti;
  lt::error_code ec;
  lt::torrent_handle h = ses_->add_torrent(std::move(*atp), ec);
  if (ec) return fail("error restoring torrent " + std::to_string(t.id), ec.message());
  if (t.options.first_last_pieces_first) apply_options(h, *ti, t.options, t.only_files);
  Entry e;
  e.id = t.id;
  e.h = h;
  e.ti = ti;
  e.ih = key_of(ti->info_hashes());
  e.trackers = t.trackers;
  e.folder_path = intern_folder(t.output_folder);
  e.only_files = t.only_files;
  e.paused = t.paused;
  e.created_folder = t.created_folder;
  e.options = t.options;
  // mu_ is taken only after add_torrent has returned, and the three maps change under one lock.
  // e.ih is used before e is moved away.
  std::lock_guard lk(mu_);
  touch(e);
  by_handle_[h] = t.id;
  by_hash_[e.ih] = t.id;
  torrents_.emplace(t.id, std::move(e));
  return {};
}

// Restores one batch, then posts itself again, so other work on the strand gets its turn between
// batches.
void SessionImpl::load_batch() {
  for (size_t k = 0; k < kLoadBatch && !to_load_.empty() && !closed_; ++k) {
    StoredTorrent t = std::move(to_load_.front());
    to_load_.pop_front();
    if (auto s = restore(t); !s)
      log::error("session", s.error().context("error opening session store").chain_text());
    // Done after a failed restore as well; otherwise until_loaded would keep waiting for a torrent
    // that never comes.
    loading_ids_.erase(t.id);
    loading_hashes_.erase(t.info_hash);
  }
  if (to_load_.empty() || closed_) {
    loading_ids_.clear();
    loading_hashes_.clear();
    to_load_.shrink_to_fit();
    release_free_memory();
    return;
  }
  std::weak_ptr<SessionImpl> w = weak_from_this();
  asio::post(strand_, [w] {
    if (auto self = w.lock()) self->load_batch();
  });
}

// Polls every 10 ms until neither the id nor the hash is queued. It also returns when the session
// closes or the torrent was never queued, so the caller still has to look the torrent up.
asio::awaitable<void> SessionImpl::until_loaded(std::optional<TorrentId> id, std::string hex) {
  while (!closed_ && ((id && loading_ids_.contains(*id)) || (!hex.empty() && loading_hashes_.contains(hex)))) {
    asio::steady_timer t(strand_, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

void SessionImpl::schedule_save() {
  if (closed_) return;
  // Setting a new expiry cancels a wait already pending, whose handler then returns on ec; calling
  // this twice still leaves a single chain of saves.
  save_timer_.expires_after(opts_.resume_save_interval);
  std::weak_ptr<SessionImpl> w = weak_from_this();
  save_timer_.async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->closed_) return;
    std::vector<lt::torrent_handle> hs;
    {
      std::lock_guard lk(self->mu_);
      for (auto& [id, e] : self->torrents_)
        if (!e.parked) hs.push_back(e.h);
    }
    // libtorrent is called without mu_ held, on copied handles. A handle whose torrent has gone
    // throws, and must not keep the others from being saved.
    for (auto& h : hs) {
      try {
        h.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::flush_disk_cache);
      } catch (const lt::system_error&) {
      }
    }
    self->save_dht();
    self->release_free_memory();
    self->schedule_save();
  });
}

// Lets a coroutine await a store change: submit starts it, and the coroutine stays suspended until
// the store calls the Done it was given.
asio::awaitable<Status> SessionImpl::committed(const std::function<void(Store::Done)>& submit) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [&submit](auto handler) {
        // Resumed on the waiting coroutine's executor, never on the store's thread.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler can only be moved, so the callback and the function it posts share it
        // through a pointer.
        submit([h](Status s) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, s = std::move(s)]() mutable { std::move (*h)(std::move(s)); });
        });
      },
      asio::use_awaitable);
}

// Writes the gathered resume data in one transaction. A batch that fails is logged and dropped,
// not kept for the next flush.
void SessionImpl::flush_resume() {
  if (resume_batch_.empty()) return;
  if (auto s = store_->save_resume(resume_batch_); !s)
    log::error("session", "error saving resume data of " + std::to_string(resume_batch_.size()) +
                              " torrents: " + s.error().chain_text());
  resume_batch_.clear();
}

void SessionImpl::save_dht() {
  if (!opts_.enable_dht || !ses_) return;
  try {
    auto buf = lt::write_session_params_buf(ses_->session_state(lt::session_handle::save_dht_state), lt::session_handle::save_dht_state);
    if (auto ok = fs::atomic_replace(dht_path(), std::string_view(buf.data(), buf.size())); !ok)
      log::warn("session", "could not save the DHT state: " + ok.error().chain_text());
  } catch (const std::exception& e) {
    log::warn("session", std::string("could not save the DHT state: ") + e.what());
  }
}

void SessionImpl::close() {
  auto job = [this] {
    if (closed_) return;
    closed_ = true;
    save_timer_.cancel();
    redial_timer_.cancel();
    if (goal_timer_) goal_timer_->cancel();
    // Ends the pending waits early, so no waiter holds out for its full timeout.
    for (auto& w : waiters_) w->timer.cancel();
    // From here this job pops the alerts itself, so notifications are switched off.
    ses_->set_alert_notify([] {});
    // Final resume data for every torrent that changed, collected synchronously. A parked
    // torrent's stored resume data is its own: nothing is saved over it.
    std::vector<lt::torrent_handle> hs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, e] : torrents_)
        if (!e.parked) hs.push_back(e.h);
    }
    int outstanding = 0;
    for (auto& h : hs) {
      try {
        if (h.need_save_resume_data()) {
          h.save_resume_data(lt::torrent_handle::flush_disk_cache);
          // Counted only after the request went through; a handle that throws is not waited for.
          ++outstanding;
        }
      } catch (const lt::system_error&) {
      }
    }
    auto deadline = Clock::now() + 10s;
    std::vector<lt::alert*> alerts;
    // Runs until every request is answered, by data or by a failure, or for 10 seconds at most.
    // Alerts are handled before the next pop_alerts, which invalidates them.
    while (Clock::now() < deadline) {
      ses_->pop_alerts(&alerts);
      for (auto* a : alerts) {
        if (lt::alert_cast<lt::save_resume_data_alert>(a) || lt::alert_cast<lt::save_resume_data_failed_alert>(a)) --outstanding;
        handle(a);
      }
      flush_resume();
      if (outstanding <= 0) break;
      ses_->wait_for_alert(100ms);
    }
    save_dht();
    // Waits for a wake in progress, which uses ses_ under this mutex; a later one finds ses_ null
    // and reports a closed session.
    std::lock_guard wl(wake_mu_);
    ses_.reset();
  };
  // Posting to the strand and then waiting on that same strand would never finish, so the job runs
  // in place.
  if (strand_.running_in_this_thread()) {
    job();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(strand_, [&] {
    job();
    done.set_value();
  });
  fut.wait();
}

}  // namespace velmora::engine::session
