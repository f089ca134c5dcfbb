/*
 * Keeps a holder count and a due time per torrent and piece, and a short-lived list of places that
 * streams left. Claims and releases change only this table; the engine learns of them when sync()
 * or renew() runs, so a caller follows its changes with one of the two. Due times are absolute and
 * become milliseconds left only at that point, so a delay before the network thread runs does not
 * push a deadline back.
 */
#include "engine/stream/deadlines.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <libtorrent/units.hpp>

#include "engine/session/network_thread.hpp"

namespace velmora::engine::stream {

namespace {

constexpr auto kFollowOnWithin = std::chrono::seconds(3);

int ms_left(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now) {
  // An overdue piece gets 0, not a negative number: due 250 ms ago still gives 0.
  return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
}

}  // namespace

void Deadlines::claim(const lt::torrent_handle& h, int piece, int deadline_ms) {
  std::lock_guard lock(mutex_);
  Held& held = held_[{h, piece}];
  ++held.holders;
  held.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
}

bool Deadlines::release(const lt::torrent_handle& h, int piece) {
  std::lock_guard lock(mutex_);
  auto it = held_.find({h, piece});
  if (it == held_.end()) return false;
  if (--it->second.holders > 0) return false;
  // With the entry gone, the next sync() of this piece resets its deadline in the engine.
  held_.erase(it);
  return true;
}

bool Deadlines::any_held(const lt::torrent_handle& h) const {
  std::lock_guard lock(mutex_);
  // Keys sort by torrent, then piece, so this finds the torrent's lowest held piece, or another
  // torrent's entry or the end when it has none.
  auto it = held_.lower_bound({h, std::numeric_limits<int>::min()});
  return it != held_.end() && it->first.first == h;
}

void Deadlines::sync(const lt::torrent_handle& h, std::vector<int> pieces) {
  if (pieces.empty()) return;
  session::run_on_network_thread(h, [self = shared_from_this(), h, pieces = std::move(pieces)] {
    try {
      std::lock_guard lock(self->mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (int p : pieces) {
        auto it = self->held_.find({h, p});
        if (it == self->held_.end()) h.reset_piece_deadline(lt::piece_index_t(p));
        else h.set_piece_deadline(lt::piece_index_t(p), ms_left(it->second.due, now));
      }
    } catch (const std::exception&) {
      // torrent removed
    }
  });
}

void Deadlines::renew(const lt::torrent_handle& h, std::vector<PieceDeadline> extra) {
  session::run_on_network_thread(h, [self = shared_from_this(), h, extra = std::move(extra)] {
    try {
      std::lock_guard lock(self->mutex_);
      // Must come first: the next deadline set is then the torrent's first, which makes the engine
      // withdraw other requests.
      h.clear_piece_deadlines();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = self->held_.lower_bound({h, std::numeric_limits<int>::min()});
           it != self->held_.end() && it->first.first == h; ++it)
        h.set_piece_deadline(lt::piece_index_t(it->first.second), ms_left(it->second.due, now));
      // A held piece keeps its holders' deadline; extra only adds pieces nobody holds.
      for (const auto& [piece, ms] : extra)
        if (!self->held_.contains({h, piece})) h.set_piece_deadline(lt::piece_index_t(piece), ms);
    } catch (const std::exception&) {
      // torrent removed
    }
  });
}

void Deadlines::note_left_place(const lt::torrent_handle& h, int first, int end, bool full) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Dropping expired places on each note keeps the list from growing without end.
  std::erase_if(left_places_, [&](const LeftPlace& p) { return p.until <= now; });
  left_places_.push_back({h, first, end, full, now + kFollowOnWithin});
}

std::optional<bool> Deadlines::left_place_at(const lt::torrent_handle& h, int piece) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Stays empty when no live place covers the piece; among overlapping places, one with read-ahead
  // is enough for true.
  std::optional<bool> full;
  for (const auto& p : left_places_)
    if (p.until > now && p.handle == h && piece >= p.first && piece <= p.end) full = full.value_or(false) || p.full;
  return full;
}

std::size_t Deadlines::count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace velmora::engine::stream
