/*
 * Turns libtorrent's alerts into cached torrent statuses, listener events, stored resume data and
 * finished waits. libtorrent's notification only posts drain() to the strand, where the alerts are
 * popped and passed one by one to handle(), and the resume data they brought is flushed at the
 * end. Coroutines join in through expect(), which registers a waiter, and wait(), which suspends
 * until handle() matches an alert or the time runs out. Waiters belong to the strand, while the
 * torrent table and the listeners each have their own mutex.
 */
#include "engine/session/session_impl.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "engine/session/transport.hpp"
#include "support/log.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

void SessionImpl::start() {
  // The session is owned by this object and keeps the callback, so a shared pointer here would be
  // a cycle that keeps both alive.
  std::weak_ptr<SessionImpl> w = weak_from_this();
  auto strand = strand_;
  ses_->set_alert_notify([w, strand] {
    // Runs on libtorrent's thread: only hand over.
    asio::post(strand, [w] {
      if (auto self = w.lock()) self->drain();
    });
  });
  asio::post(strand_, [w] {
    if (auto self = w.lock()) {
      self->drain();
      self->schedule_save();
      self->schedule_goal_check();
      self->load_batch();
    }
  });
}

// Listeners are called on a copy with the lock released, so one may subscribe or unsubscribe from
// inside its call. In return, a listener removed meanwhile can still get this event.
void SessionImpl::emit(TorrentEvent ev) {
  std::vector<EventListener> ls;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& [k, l] : listeners_) ls.push_back(l);
  }
  if (opts_.listener) opts_.listener(ev);
  for (auto& l : ls) l(ev);
}

uint64_t SessionImpl::subscribe(EventListener l) {
  std::lock_guard lk(listeners_mu_);
  listeners_[next_token_] = std::move(l);
  return next_token_++;
}

void SessionImpl::unsubscribe(uint64_t token) {
  std::lock_guard lk(listeners_mu_);
  listeners_.erase(token);
}

// Locks mu_ itself, so a caller must not hold it.
std::optional<TorrentId> SessionImpl::id_of(const lt::torrent_handle& h) {
  std::lock_guard lk(mu_);
  auto it = by_handle_.find(h);
  if (it == by_handle_.end()) return std::nullopt;
  return it->second;
}

void SessionImpl::drain() {
  if (closed_ || !ses_) return;
  // libtorrent owns the alerts and frees them at a later pop_alerts, so no pointer may be kept
  // past this call.
  std::vector<lt::alert*> alerts;
  ses_->pop_alerts(&alerts);
  for (auto* a : alerts) handle(a);
  flush_resume();
}

void SessionImpl::refresh(Entry& e, const lt::torrent_status& st) {
  if (e.record) {
    // Woken from parking: its record stands while libtorrent still checks the resume data.
    if (st.state == lt::torrent_status::checking_resume_data && (st.flags & lt::torrent_flags::paused)) return;
    e.record.reset();
  }
  e.st = Figures(st);
  e.status_at = Clock::now();
  e.have_status = true;
  touch(e);
  // Only the step from not live to live clears the run counters; further updates of a live torrent
  // leave them alone.
  const bool live = is_live(st);
  if (live && !e.was_live) {
    e.run_mark = Clock::now();
    e.run_pieces = e.run_bytes = 0;
    e.run_piece_time = {};
  }
  e.was_live = live;
}

void SessionImpl::handle(lt::alert* a) {
  // Waiters first: they copy what they need out of the alert.
  for (auto& w : waiters_) {
    // One alert can end several waiters. They stay in the list until wait() erases them, so this
    // loop never changes what it walks.
    if (!w->done && w->match(a)) {
      w->done = true;
      w->timer.cancel();
    }
  }
  // What a user's report needs: tracker, listen and storage failures, in libtorrent's words.
  if (lt::alert_cast<lt::tracker_error_alert>(a) || lt::alert_cast<lt::listen_failed_alert>(a))
    log::warn("session", a->message());
  else if (lt::alert_cast<lt::file_error_alert>(a) || lt::alert_cast<lt::torrent_error_alert>(a))
    log::error("session", a->message());
  else if (auto* rf = lt::alert_cast<lt::save_resume_data_failed_alert>(a);
           rf && rf->error != lt::errors::resume_data_not_modified)
    log::error("session", a->message());
  if (auto* su = lt::alert_cast<lt::state_update_alert>(a)) {
    for (const auto& st : su->status) {
      if (!id_of(st.handle)) continue;  // a probe's
      std::vector<int64_t> fp;
      const bool want_fp = st.has_metadata && !is_checking(st);
      if (want_fp) {
        try {
          st.handle.file_progress(fp, lt::torrent_handle::piece_granularity);
        } catch (const lt::system_error&) {
        }
      }
      // file_progress blocks on libtorrent's thread, so it ran without mu_. The torrent may have
      // gone meanwhile, hence the second lookup.
      std::lock_guard lk(mu_);
      auto it = by_handle_.find(st.handle);
      if (it == by_handle_.end()) continue;
      auto& e = torrents_[it->second];
      refresh(e, st);
      if (want_fp) e.file_progress = std::move(fp);
    }
    return;
  }
  // alert_cast matches one exact alert type; peer_alert is a base class and needs dynamic_cast.
  if (auto* p = dynamic_cast<lt::peer_alert*>(a)) {
    if (!probe_peers_.empty()) {
      for (const auto& key : keys_of(p->handle.info_hashes()))
        if (auto it = probe_peers_.find(key); it != probe_peers_.end()) it->second.insert(endpoint_text(p->endpoint));
    }
    return;
  }
  if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
    auto id = id_of(pf->handle);
    if (!id) return;
    {
      std::lock_guard lk(mu_);
      auto& e = torrents_[*id];
      auto now = Clock::now();
      if (e.was_live && e.ti) {
        e.run_pieces++;
        e.run_bytes += uint64_t(e.ti->piece_size(pf->piece_index));
        // Adds the time since the previous piece, or since going live. With pieces done 4 s and 6
        // s into a run, it adds 4 and 2: 6 s for 2 pieces.
        e.run_piece_time += now - e.run_mark;
        e.run_mark = now;
      }
    }
    emit({TorrentEvent::Kind::PieceFinished, *id, static_cast<int>(pf->piece_index)});
    return;
  }
  if (auto* sr = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    auto id = id_of(sr->handle);
    if (!id) return;
    auto buf = lt::write_resume_data_buf(sr->params);
    resume_batch_.emplace_back(*id, std::string(buf.data(), buf.size()));
    return;
  }
  if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a)) {
    auto id = id_of(sc->handle);
    if (!id) return;
    if (sc->state == lt::torrent_status::checking_files) emit({TorrentEvent::Kind::CheckingFiles, *id});
    return;
  }
  if (auto* tf = lt::alert_cast<lt::torrent_finished_alert>(a)) {
    auto id = id_of(tf->handle);
    if (!id) return;
    try {
      // Only a request: the data arrives in a later save_resume_data_alert.
      tf->handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
    } catch (const lt::system_error&) {
    }
    emit({TorrentEvent::Kind::Finished, *id});
    return;
  }
  if (auto* tp = lt::alert_cast<lt::torrent_paused_alert>(a)) {
    if (auto id = id_of(tp->handle)) emit({TorrentEvent::Kind::Paused, *id});
    return;
  }
  if (auto* tr = lt::alert_cast<lt::torrent_resumed_alert>(a)) {
    if (auto id = id_of(tr->handle)) emit({TorrentEvent::Kind::Resumed, *id});
    return;
  }
  if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
    // A new UDP socket (the listener was bound again) starts with the kernel's small buffer.
    if (opts_.enable_utp && (ls->socket_type == lt::socket_type_t::udp || ls->socket_type == lt::socket_type_t::utp))
      grow_udp_receive_buffers(uint16_t(ls->port));
    return;
  }
  if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
    if (auto id = id_of(te->handle)) emit({TorrentEvent::Kind::Error, *id});
    return;
  }
}

// Call it on the strand before starting the operation, or its alert may pass unseen. The time-out
// runs from here: with 30 s, a wait() begun 2 s later has 28 s left.
std::shared_ptr<Waiter> SessionImpl::expect(std::function<bool(lt::alert*)> match, Clock::duration timeout) {
  auto w = std::make_shared<Waiter>(strand_);
  w->match = std::move(match);
  w->timer.expires_after(timeout);
  waiters_.push_back(w);
  return w;
}

asio::awaitable<bool> SessionImpl::wait(std::shared_ptr<Waiter> w) {
  // Cancelling the timer ends only a wait already begun, so without this check an alert that came
  // earlier would cost the whole time-out.
  if (!w->done && !closed_) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::erase(waiters_, w);
  // Expiry and cancellation both end the wait above; done tells them apart, and is false after a
  // time-out.
  co_return w->done;
}

}  // namespace velmora::engine::session
