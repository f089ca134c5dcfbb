// A torrent's own settings (rates, piece order), a check of its data, an announce now, and its
// magnet link and metainfo file.
#include "engine/session/session_impl.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/magnet_uri.hpp>

namespace velmora::engine::session {

using namespace std::chrono_literals;

namespace {

// libtorrent takes rates as int bytes per second; 0 is no limit, and a value beyond int is as
// good as none.
int rate_of(uint64_t kbps) {
  constexpr uint64_t kMaxKbps = uint64_t(std::numeric_limits<int>::max()) / 1024;
  return kbps > kMaxKbps ? 0 : int(kbps * 1024);
}

// The first and last piece of every selected file that has bytes, at `priority`.
std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> edge_pieces(
    const lt::torrent_info& ti, const std::optional<std::vector<uint64_t>>& only, lt::download_priority_t priority) {
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> out;
  const auto& fst = ti.files();
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i) || fst.file_size(i) == 0 || !is_selected(only, uint64_t(static_cast<int>(i)))) continue;
    const auto first = fst.map_file(i, 0, 1).piece;
    const auto last = fst.map_file(i, fst.file_size(i) - 1, 1).piece;
    out.emplace_back(first, priority);
    if (last != first) out.emplace_back(last, priority);
  }
  return out;
}

Error options_error(const char* context, std::string cause) { return Error(context, {std::move(cause)}); }

}  // namespace

void apply_options(lt::add_torrent_params& atp, const TorrentOptions& o) {
  atp.download_limit = o.download_limit_kbps ? rate_of(o.download_limit_kbps) : -1;
  atp.upload_limit = o.upload_limit_kbps ? rate_of(o.upload_limit_kbps) : -1;
  if (o.sequential) atp.flags |= lt::torrent_flags::sequential_download;
  else atp.flags &= ~lt::torrent_flags::sequential_download;
  // Piece priorities are ours only for the edge pieces, given again once the torrent is added:
  // those the resume data kept must not outlive the option.
  atp.piece_priorities.clear();
}

void apply_options(const lt::torrent_handle& h, const lt::torrent_info& ti, const TorrentOptions& o,
                   const std::optional<std::vector<uint64_t>>& only) {
  h.set_download_limit(o.download_limit_kbps ? rate_of(o.download_limit_kbps) : -1);
  h.set_upload_limit(o.upload_limit_kbps ? rate_of(o.upload_limit_kbps) : -1);
  if (o.sequential) h.set_flags(lt::torrent_flags::sequential_download);
  else h.unset_flags(lt::torrent_flags::sequential_download);
  if (o.first_last_pieces_first) h.prioritize_pieces(edge_pieces(ti, only, lt::top_priority));
}

asio::awaitable<Result<TorrentOptions>> SessionImpl::options(TorrentId id) {
  co_await until_loaded(id);
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) co_return fail(not_found(id));
  co_return it->second.options;
}

asio::awaitable<Status> SessionImpl::set_options(TorrentId id, TorrentOptionsChange change) {
  constexpr const char* kCtx = "error changing torrent";
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  TorrentOptions before, after;
  bool user_paused = false;
  lt::torrent_handle h;
  std::shared_ptr<const lt::torrent_info> ti;
  std::optional<std::vector<uint64_t>> only;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    Entry& e = it->second;
    before = e.options;
    after = change.applied_to(before);
    e.options = after;
    user_paused = e.paused;
    touch(e);
    // A parked torrent takes its options from the store when it is loaded.
    if (!e.parked) {
      h = e.h;
      ti = e.ti;
      only = e.only_files;
    }
  }
  if (h.is_valid() && ti) {
    try {
      apply_options(h, *ti, after, only);
      if (after.force_start != before.force_start && !user_paused) {
        // Forced: out of the queue and running; otherwise back under the queue's rule.
        if (after.force_start) {
          h.unset_flags(lt::torrent_flags::auto_managed);
          h.resume();
        } else {
          h.set_flags(lt::torrent_flags::auto_managed);
        }
      }
      // Turning edge pieces off: back to the priority of the selected files they belong to.
      if (before.first_last_pieces_first && !after.first_last_pieces_first)
        h.prioritize_pieces(edge_pieces(*ti, only, lt::default_priority));
    } catch (const lt::system_error&) {
      co_return fail(not_found(id));
    }
  }
  auto stored = co_await committed([&](Store::Done done) { store_->set_options(id, after, std::move(done)); });
  if (!stored) co_return fail(stored.error().context(kCtx));
  co_return Status{};
}

asio::awaitable<Status> SessionImpl::verify(TorrentId id) {
  constexpr const char* kCtx = "error verifying torrent";
  if (closed_) co_return fail("session is closed");
  if (auto s = co_await ensure_live(id, true); !s) co_return fail(s.error().context(kCtx));
  lt::torrent_handle h;
  bool paused = false;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    h = it->second.h;
    paused = it->second.paused;
  }
  try {
    auto st = h.status(lt::status_flags_t{});
    if (!st.has_metadata) co_return fail(options_error(kCtx, "torrent metadata is not resolved"));
    if (is_checking(st)) co_return fail(options_error(kCtx, "torrent is already being checked"));
    if (st.errc) h.clear_error();
    h.force_recheck();
    // libtorrent checks only torrents that run: a paused one runs for its check and is paused
    // again by libtorrent as soon as the check is done.
    if (paused) {
      h.set_flags(lt::torrent_flags::stop_when_ready);
      h.resume();
    } else {
      // The check drops the connections, and libtorrent waits a minute before it dials a peer
      // it was connected to, and longer for peers it met as a seed: once the check is done,
      // what failed it is fetched again at once, from the peers it knows and those the trackers
      // give now.
      std::function<bool(lt::alert*)> checked = [h](lt::alert* a) {
        auto* tc = lt::alert_cast<lt::torrent_checked_alert>(a);
        return tc && tc->handle == h;
      };
      auto w = expect(std::move(checked), 30min);
      asio::co_spawn(
          strand_,
          [self = shared_from_this(), w, h]() -> asio::awaitable<void> {
            if (!co_await self->wait(w) || self->closed_) co_return;
            self->redial_at_once();
            try {
              h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
              if (self->opts_.enable_dht) h.force_dht_announce();
            } catch (const lt::system_error&) {
            }
          },
          asio::detached);
    }
    auto now = h.status(lt::status_flags_t{});
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      it->second.file_progress.clear();
      refresh(it->second, now);
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  co_return Status{};
}

asio::awaitable<Status> SessionImpl::announce(TorrentId id) {
  constexpr const char* kCtx = "error announcing torrent";
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  lt::torrent_handle h;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    if (it->second.paused || it->second.parked) co_return fail(options_error(kCtx, "torrent is paused"));
    h = it->second.h;
  }
  try {
    h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    if (opts_.enable_dht) h.force_dht_announce();
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  co_return Status{};
}

void SessionImpl::set_queue_limits(QueueLimits limits) {
  if (closed_ || !ses_) return;
  auto count = [](uint64_t n) { return n == 0 || n > 1'000'000 ? -1 : int(n); };
  lt::settings_pack p;
  p.set_int(lt::settings_pack::active_downloads, count(limits.downloads));
  p.set_int(lt::settings_pack::active_seeds, count(limits.seeds));
  ses_->apply_settings(std::move(p));
}

asio::awaitable<Status> SessionImpl::move_in_queue(TorrentId id, engine::QueueMove move) {
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  lt::torrent_handle h;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    // A parked torrent is paused by the user: it has no place in the queue to move.
    if (it->second.parked) co_return Status{};
    h = it->second.h;
  }
  try {
    switch (move) {
      case engine::QueueMove::top: h.queue_position_top(); break;
      case engine::QueueMove::up: h.queue_position_up(); break;
      case engine::QueueMove::down: h.queue_position_down(); break;
      case engine::QueueMove::bottom: h.queue_position_bottom(); break;
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  co_return Status{};
}

void SessionImpl::set_seeding_goals(SeedingGoals goals) {
  goals_ = goals;
  schedule_goal_check();
}

void SessionImpl::schedule_goal_check() {
  if (closed_ || goal_check_running_) return;
  if (!goal_timer_) goal_timer_ = std::make_unique<asio::steady_timer>(strand_);
  goal_check_running_ = true;
  goal_timer_->expires_after(5s);
  std::weak_ptr<SessionImpl> w = weak_from_this();
  goal_timer_->async_wait([w](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    self->goal_check_running_ = false;
    if (ec || self->closed_) return;
    asio::co_spawn(self->strand_, self->check_goals(), asio::detached);
  });
}

std::vector<TorrentId> SessionImpl::goals_reached() const {
  std::vector<TorrentId> out;
  const auto now = Clock::now();
  for (const auto& [id, e] : torrents_) {
    if (e.parked || e.paused || !e.have_status || e.options.seed_goal_reached) continue;
    const auto& mode = e.options.seed_goal.mode;
    if (mode == SeedGoal::Mode::forever) continue;
    const SeedingGoals& goal = mode == SeedGoal::Mode::own ? e.options.seed_goal.own : goals_;
    if (!goal.ratio && !goal.minutes) continue;
    if (!is_live(e.st) || !e.st.is_finished) continue;
    bool reached = false;
    if (goal.ratio) {
      // As the window shows it: uploaded over the verified bytes of the selected files.
      const auto stats = make_stats(e);
      reached = stats.progress_bytes > 0 && double(e.st.all_time_upload) / double(stats.progress_bytes) >= *goal.ratio;
    }
    if (!reached && goal.minutes) {
      // The cached figure grows while nothing else changes: count the time since it was taken.
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - e.status_at).count();
      reached = e.st.seeding_seconds + since >= int64_t(*goal.minutes) * 60;
    }
    if (reached) out.push_back(id);
  }
  return out;
}

asio::awaitable<void> SessionImpl::check_goals() {
  auto self = shared_from_this();  // the frame outlives any caller
  bool any = goals_.ratio || goals_.minutes;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : torrents_)
      if (e.options.seed_goal.mode == SeedGoal::Mode::own) any = true;
  }
  if (any && !closed_) {
    co_await update_statuses();
    std::vector<TorrentId> reached;
    {
      std::lock_guard lk(mu_);
      reached = goals_reached();
    }
    for (auto id : reached) {
      if (closed_) break;
      auto paused = co_await set_paused(id, true);
      if (!paused) {
        log::warn("engine", "could not stop torrent " + std::to_string(id) + " at its seeding goal: " + paused.error().chain_text());
        continue;
      }
      TorrentOptions after;
      {
        std::lock_guard lk(mu_);
        auto it = torrents_.find(id);
        if (it == torrents_.end()) continue;
        it->second.options.seed_goal_reached = true;
        touch(it->second);
        after = it->second.options;
      }
      log::info("engine", "torrent " + std::to_string(id) + " reached its seeding goal and stopped");
      auto stored = co_await committed([&](Store::Done done) { store_->set_options(id, after, std::move(done)); });
      if (!stored) log::warn("engine", "could not store the seeding goal of torrent " + std::to_string(id) + ": " + stored.error().chain_text());
    }
  }
  // Own goals may be set at any time: keep looking while the session runs.
  schedule_goal_check();
}

asio::awaitable<Result<StoredTorrent>> SessionImpl::stored_row(TorrentId id) {
  co_await until_loaded(id);
  {
    std::lock_guard lk(mu_);
    if (!torrents_.count(id)) co_return fail(not_found(id));
  }
  auto row = store_->load_one(id);
  if (!row) co_return fail(row.error());
  if (!*row) co_return fail(not_found(id));
  co_return std::move(**row);
}

asio::awaitable<Result<std::string>> SessionImpl::magnet_link(TorrentId id) {
  auto row = co_await stored_row(id);
  if (!row) co_return fail(row.error());
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<const char>(row->metainfo.data(), long(row->metainfo.size())), ec,
                                               lt::from_span);
  if (ec) co_return fail("error deserializing session database", "torrent " + std::to_string(id) + ": " + ec.message());
  lt::add_torrent_params atp;
  atp.info_hashes = ti->info_hashes();
  atp.name = ti->name();
  {
    // The trackers as they are now (edited since the add, or as libtorrent has them).
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    atp.trackers = it != torrents_.end() ? it->second.trackers : row->trackers;
  }
  co_return lt::make_magnet_uri(atp);
}

asio::awaitable<Result<std::string>> SessionImpl::torrent_file(TorrentId id) {
  auto row = co_await stored_row(id);
  if (!row) co_return fail(row.error());
  lt::error_code ec;
  lt::bdecode_node root = lt::bdecode(lt::span<const char>(row->metainfo.data(), long(row->metainfo.size())), ec);
  if (ec || root.type() != lt::bdecode_node::dict_t)
    co_return fail("error deserializing session database", "torrent " + std::to_string(id) + ": " + ec.message());
  // Added from a file: those very bytes. Added by magnet, only the info dictionary is stored: a
  // file of it and the trackers, keys in bencoding's sorted order, the info bytes untouched so
  // that the info hash stays.
  if (root.dict_size() != 1 || !root.dict_find_dict("info")) co_return std::move(row->metainfo);
  const auto info = root.dict_find_dict("info").data_section();
  std::string out = "d";
  auto str = [&out](std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  };
  if (!row->trackers.empty()) {
    str("announce");
    str(row->trackers.front());
    str("announce-list");
    out += 'l';
    for (const auto& t : row->trackers) {
      out += 'l';
      str(t);
      out += 'e';
    }
    out += 'e';
  }
  str("info");
  out.append(info.data(), size_t(info.size()));
  out += 'e';
  co_return out;
}

}  // namespace velmora::engine::session
