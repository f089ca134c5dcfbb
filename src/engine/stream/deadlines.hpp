// The piece deadlines that the streams of one session hold, counted per torrent and piece, and
// the places streams left lately. Streams come and go while deadlines are per piece: a piece keeps
// its deadline until the last stream that wants it lets go. One per session (its Streams); no
// process-wide state.
//
// Thread safety: every member may be called from any thread. sync() and renew() hand the engine
// calls to libtorrent's network thread, where they read the counts under the lock, so the engine
// always gets the latest holders' wishes whatever order streams on other threads made them in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <libtorrent/torrent_handle.hpp>

namespace velmora::engine::stream {

// A piece and the deadline (ms from now) it is asked for with.
struct PieceDeadline {
  int piece = 0;
  int deadline_ms = 0;
  bool operator==(const PieceDeadline&) const = default;
};

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  // One more holder of the piece's deadline; the latest (nearest) reader decides when it is due.
  void claim(const lt::torrent_handle& h, int piece, int deadline_ms);
  // One holder fewer; true when that was the last (the deadline ended).
  bool release(const lt::torrent_handle& h, int piece);
  // Whether any stream holds a deadline on the torrent.
  bool any_held(const lt::torrent_handle& h) const;

  // Gives each of `pieces` the deadline its holders want when this runs on the network thread
  // (none when nobody holds it), all at once: set one by one from another thread, the engine
  // could act on the first (cancel the requests for pieces without a deadline) before the others
  // arrive.
  void sync(const lt::torrent_handle& h, std::vector<int> pieces);
  // Sets every deadline held on the torrent, and `extra` (held by no stream), afresh and all at
  // once on the network thread. The engine, when the first deadline is set on a torrent without
  // any, cancels the requests to peers for every piece without one: what a reader now wants stays
  // and everything else already asked of the peers (the read-ahead of a place left behind, the
  // ordinary download) is withdrawn. A peer sends requested blocks in order, so otherwise the
  // pieces of a new place wait behind seconds of others at a peer that uploads slowly.
  void renew(const lt::torrent_handle& h, std::vector<PieceDeadline> extra);

  // Players read a file as a run of requests, each a new stream that starts where the last one
  // stopped: such a stream goes on from a place, it did not jump to one. A stream leaving notes
  // its place (pieces first..end, whether it had its read-ahead) for a few seconds.
  void note_left_place(const lt::torrent_handle& h, int first, int end, bool full);
  // Whether a stream left about `piece` lately had its read-ahead; nullopt when none left there.
  std::optional<bool> left_place_at(const lt::torrent_handle& h, int piece);

  // (torrent, piece) deadlines held, and streams open: for tests and diagnostics.
  std::size_t count() const;
  std::size_t open_streams() const { return open_streams_.load(); }
  void stream_opened() { ++open_streams_; }
  void stream_closed() { --open_streams_; }

 private:
  struct Held {
    int holders = 0;
    std::chrono::steady_clock::time_point due;
  };
  struct LeftPlace {
    lt::torrent_handle handle;
    int first = 0;
    int end = 0;
    bool full = false;
    std::chrono::steady_clock::time_point until;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<lt::torrent_handle, int>, Held> held_;  // GUARDED_BY(mutex_)
  std::vector<LeftPlace> left_places_;                        // GUARDED_BY(mutex_)
  std::atomic<std::size_t> open_streams_{0};
};

}  // namespace velmora::engine::stream
