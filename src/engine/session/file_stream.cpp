#include "engine/session/file_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/session/media_types.hpp"
#include "engine/session/network_thread.hpp"

namespace velmora::engine::session {

namespace asio = boost::asio;

namespace {

constexpr int64_t kCriticalBytes = 4 << 20;   // pieces right at the reader: short deadlines
constexpr int64_t kWindowBytes = 16 << 20;    // read-ahead window, sized for video bitrates
constexpr int kMaxCritical = 8;
constexpr int kMaxWindow = 128;
constexpr int64_t kOpeningBytes = 1 << 20;    // what a player reads before it can start
constexpr int kCriticalStepMs = 100;          // between consecutive critical pieces
// The read-ahead's deadlines follow one another as if the bytes were read at this rate, above a
// video's bitrate. The engine asks only for pieces whose deadline is near (about a second plus
// the time pieces have been taking), so the spacing sets how fast the read-ahead is asked for:
// a quarter of a second per piece, as before, held 64 KiB pieces to 256 KiB/s, below the
// bitrate of a common video.
constexpr int64_t kReadAheadBytesPerSec = 4 << 20;
constexpr auto kRecheckEvery = std::chrono::seconds(1);  // a wait re-asks the engine this often
constexpr auto kFlushPoll = std::chrono::milliseconds(5);

Error not_found(TorrentId id) { return Error(ErrorCode::not_found, "torrent " + std::to_string(id) + " not found"); }

// Deadlines are per torrent and piece, while streams come and go: count the holders so that a
// piece keeps its deadline until the last stream that wants it lets go. The deadline last asked
// for is kept too, to set it again when deadlines are renewed.
struct Held {
  int holders = 0;
  std::chrono::steady_clock::time_point due;
};
std::mutex g_deadline_mutex;
std::map<std::pair<lt::torrent_handle, int>, Held> g_deadlines;
std::atomic<std::size_t> g_open_streams{0};

// Places streams left lately. Players read a file as a run of requests, each a new stream that
// starts where the last one stopped: such a stream goes on from a place, it did not jump to one.
// It goes on as the last one was: with the read-ahead once that had joined, else still waiting for
// the pieces right at it (a player that drops a request before its first byte and asks again).
struct LeftPlace {
  lt::torrent_handle handle;
  int first = 0;
  int end = 0;
  bool full = false;
  std::chrono::steady_clock::time_point until;
};
constexpr auto kFollowOnWithin = std::chrono::seconds(3);
std::vector<LeftPlace> g_left_places;  // under g_deadline_mutex

void note_left_place(const lt::torrent_handle& h, int first, int end, bool full) {
  std::lock_guard lock(g_deadline_mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(g_left_places, [&](const LeftPlace& p) { return p.until <= now; });
  g_left_places.push_back({h, first, end, full, now + kFollowOnWithin});
}

// Whether the stream left about `piece` lately had its read-ahead; none when no stream left there.
std::optional<bool> left_place_at(const lt::torrent_handle& h, int piece) {
  std::lock_guard lock(g_deadline_mutex);
  const auto now = std::chrono::steady_clock::now();
  std::optional<bool> full;
  for (const auto& p : g_left_places)
    if (p.until > now && p.handle == h && piece >= p.first && piece <= p.end) full = full.value_or(false) || p.full;
  return full;
}

// True when any stream holds a deadline on the torrent.
bool any_held(const lt::torrent_handle& h) {
  std::lock_guard lock(g_deadline_mutex);
  auto it = g_deadlines.lower_bound({h, std::numeric_limits<int>::min()});
  return it != g_deadlines.end() && it->first.first == h;
}

void claim_deadline(const lt::torrent_handle& h, int piece, int deadline_ms) {
  std::lock_guard lock(g_deadline_mutex);
  Held& held = g_deadlines[{h, piece}];
  ++held.holders;
  // The latest (nearest) reader decides the deadline.
  held.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
}

// True when the deadline ended (its last holder let go).
bool release_deadline(const lt::torrent_handle& h, int piece) {
  std::lock_guard lock(g_deadline_mutex);
  auto it = g_deadlines.find({h, piece});
  if (it == g_deadlines.end()) return false;
  if (--it->second.holders > 0) return false;
  g_deadlines.erase(it);
  return true;
}

int ms_left(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now) {
  return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
}

// Gives each of `pieces` the deadline its holders want when this runs: theirs when held, none when
// not. Streams on different threads change the counts; sent from there, a reset made just after a
// count ended could reach the engine after another reader's claim of the piece and take its
// deadline away. Read on the network thread under the lock, the engine always gets the latest.
// All at once, too: set one by one from another thread, the engine could act on the first (cancel
// the requests for pieces without a deadline) before the others arrive.
void sync_deadlines(const lt::torrent_handle& h, std::vector<int> pieces) {
  if (pieces.empty()) return;
  run_on_network_thread(h, [h, pieces = std::move(pieces)] {
    try {
      std::lock_guard lock(g_deadline_mutex);
      const auto now = std::chrono::steady_clock::now();
      for (int p : pieces) {
        auto it = g_deadlines.find({h, p});
        if (it == g_deadlines.end()) h.reset_piece_deadline(lt::piece_index_t(p));
        else h.set_piece_deadline(lt::piece_index_t(p), ms_left(it->second.due, now));
      }
    } catch (const std::exception&) {
      // torrent removed
    }
  });
}

// Sets every deadline held on the torrent, and `extra` (held by no stream), afresh and all at once
// on the network thread. The engine, when the first deadline is set on a torrent without any,
// cancels the requests to peers for every piece without one, once the calls made with it are
// done: here that is after all of these, so requests for the pieces a reader now wants stay and
// everything else already asked of the peers (the read-ahead of a place left behind, the ordinary
// download) is withdrawn. A peer sends requested blocks in order, so without this the pieces of a
// new place wait behind seconds of others at a peer that uploads slowly.
void renew_deadlines(const lt::torrent_handle& h, std::vector<PieceDeadline> extra) {
  run_on_network_thread(h, [h, extra = std::move(extra)] {
    try {
      std::lock_guard lock(g_deadline_mutex);
      h.clear_piece_deadlines();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = g_deadlines.lower_bound({h, std::numeric_limits<int>::min()});
           it != g_deadlines.end() && it->first.first == h; ++it)
        h.set_piece_deadline(lt::piece_index_t(it->first.second), ms_left(it->second.due, now));
      for (const auto& [piece, ms] : extra)
        if (!g_deadlines.contains({h, piece})) h.set_piece_deadline(lt::piece_index_t(piece), ms);
    } catch (const std::exception&) {
      // torrent removed
    }
  });
}

int critical_count(int64_t plen) {
  return static_cast<int>(std::clamp<int64_t>((kCriticalBytes + plen - 1) / plen, 1, kMaxCritical));
}

}  // namespace

std::vector<PieceDeadline> opening_deadlines(int64_t offset, int64_t length, int piece_length) {
  std::vector<PieceDeadline> out;
  if (length <= 0 || piece_length <= 0 || offset < 0) return out;
  const int64_t plen = piece_length;
  const int first = static_cast<int>(offset / plen);
  const int last = static_cast<int>((offset + std::min(length, kOpeningBytes) - 1) / plen);
  for (int p = first; p <= std::min(last, first + kMaxCritical - 1); ++p)
    out.push_back({p, (p - first) * kCriticalStepMs});
  return out;
}

std::vector<int> media_openings(const lt::torrent_info& ti, const std::vector<lt::download_priority_t>& priorities) {
  std::vector<int> out;
  const auto& files = ti.files();
  for (const lt::file_index_t f : files.file_range()) {
    const auto i = static_cast<std::size_t>(static_cast<int>(f));
    if (i < priorities.size() && priorities[i] == lt::dont_download) continue;
    if (files.pad_file_at(f)) continue;
    const auto type = media_type_for_name(files.file_path(f));
    if (!type || !(type->starts_with("video/") || type->starts_with("audio/"))) continue;
    const int64_t size = files.file_size(f);
    if (size <= 0) continue;
    const int64_t offset = files.file_offset(f), plen = ti.piece_length();
    for (int64_t p = offset / plen; p <= (offset + std::min(size, kOpeningBytes) - 1) / plen; ++p)
      out.push_back(static_cast<int>(p));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void lead_with_media_openings(const lt::torrent_handle& h, const lt::torrent_info& ti,
                              const std::vector<lt::download_priority_t>& priorities) {
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> raised;
  for (int p : media_openings(ti, priorities)) raised.emplace_back(lt::piece_index_t(p), lt::top_priority);
  if (raised.empty()) return;
  try {
    h.prioritize_pieces(raised);
  } catch (const std::exception&) {
    // torrent removed
  }
}

// Piece state of the file, fed by the session's alert pump, and the one pending wait.
struct FileStream::Shared {
  std::mutex mutex;
  int first_piece = 0;
  std::vector<char> have;    // per piece of the file, from first_piece: verified and on disk
  std::vector<char> passed;  // hash check passed (the piece may still be on its way to disk)
  int missing = 0;
  bool gone = false;       // torrent removed
  bool cancelled = false;
  int waiting_for = -1;    // piece the pending read waits for
  uint64_t wait_generation = 0;
  std::move_only_function<void(bool)> waiter;  // completes the pending wait; true: woken

  bool has(int piece) const { return have[piece - first_piece] != 0; }
  bool has_passed(int piece) const { return passed[piece - first_piece] != 0; }
  void mark(int piece) {
    char& h = have[piece - first_piece];
    if (!h) {
      h = 1;
      --missing;
    }
  }
  // Caller holds the mutex.
  void wake(bool woken) {
    if (!waiter) return;
    auto w = std::move(waiter);
    waiter = nullptr;
    waiting_for = -1;
    w(woken);
  }
};

namespace {

// Waits until `piece` is on disk (or, with until_passed, has passed its check), the stream is
// cancelled, the torrent is gone, or `timeout` passes. Completes on the awaiting coroutine's
// executor with true when woken, false on time-out.
asio::awaitable<bool> wait_for_piece(std::shared_ptr<FileStream::Shared> s, int piece,
                                     bool until_passed, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [s, piece, until_passed, timeout, ex](auto handler) {
    auto hex = asio::get_associated_executor(handler, ex);
    std::move_only_function<void(bool)> complete =
        [h = std::move(handler), hex](bool woken) mutable {
          asio::post(hex, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
        };
    std::unique_lock lock(s->mutex);
    if (s->has(piece) || (until_passed && s->has_passed(piece)) || s->gone || s->cancelled) {
      lock.unlock();
      complete(true);
      return;
    }
    s->waiter = std::move(complete);
    s->waiting_for = until_passed ? piece : -1;
    uint64_t generation = ++s->wait_generation;
    lock.unlock();
    auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
    timer->async_wait([s, timer, generation](const boost::system::error_code&) {
      std::lock_guard lock(s->mutex);
      if (s->wait_generation == generation) s->wake(false);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

Result<std::unique_ptr<FileStream>> FileStream::open(std::shared_ptr<Session> session,
                                                     TorrentId id, uint64_t file_index) {
  auto loc = session->locate_file(id, file_index);
  if (!loc) return std::unexpected(loc.error());

  std::unique_ptr<FileStream> fs(new FileStream());
  ++g_open_streams;
  fs->session_ = std::move(session);
  fs->loc_ = std::move(*loc);
  auto s = std::make_shared<Shared>();
  const auto& L = fs->loc_;
  int first = 0, last = -1;
  if (L.length > 0 && L.piece_length > 0) {
    first = static_cast<int>(L.offset / L.piece_length);
    last = static_cast<int>((L.offset + L.length - 1) / L.piece_length);
  }
  s->first_piece = first;
  s->have.assign(static_cast<size_t>(last - first + 1), 0);
  s->passed.assign(s->have.size(), 0);
  s->missing = last - first + 1;
  fs->shared_ = s;

  // Subscribe before reading the bitfield so that no piece finishing in between is missed.
  fs->listener_token_ = fs->session_->subscribe(
      [s, id, first, last](const TorrentEvent& e) {
        if (e.id != id) return;
        if (e.kind == TorrentEvent::Kind::PieceFinished) {
          if (e.piece < first || e.piece > last) return;
          // Passing the check can come before the piece is flushed: the reader confirms with
          // have_piece(), which turns true only once the data is on disk.
          std::lock_guard lock(s->mutex);
          s->passed[e.piece - s->first_piece] = 1;
          if (s->waiting_for == e.piece) s->wake(true);
        } else if (e.kind == TorrentEvent::Kind::Removed) {
          std::lock_guard lock(s->mutex);
          s->gone = true;
          s->wake(true);
        }
      });

  if (last >= first) {
    try {
      auto st = L.handle.status(lt::torrent_handle::query_pieces);
      std::lock_guard lock(s->mutex);
      for (int p = first; p <= last; ++p)
        if (st.pieces.size() > p && st.pieces.get_bit(lt::piece_index_t(p))) s->mark(p);
      fs->complete_ = s->missing == 0;
    } catch (const std::exception&) {
      return fail(not_found(id));
    }
    if (!fs->complete_) {
      // Bytes of an unselected file go to libtorrent's part file, not to the file we pread:
      // select it before anything of it is read.
      try {
        if (L.handle.file_priority(L.torrent_file) == lt::dont_download) {
          if (auto st = fs->session_->include_file(id, file_index); !st)
            return std::unexpected(st.error());
        }
      } catch (const std::exception&) {
        return fail(not_found(id));
      }
    }
  } else {
    fs->complete_ = true;
  }
  fs->included_ = true;
  return fs;
}

Status FileStream::prefetch(Session& session, TorrentId id, uint64_t file_index) {
  auto loc = session.locate_file(id, file_index);
  if (!loc) return std::unexpected(loc.error());
  try {
    // A deadline on a piece of an unselected file would download it into the part file.
    if (loc->handle.file_priority(loc->torrent_file) == lt::dont_download) return {};
    // Playback starts here: what the peers were asked for so far can wait (a piece on disk is
    // skipped by the engine).
    renew_deadlines(loc->handle, opening_deadlines(loc->offset, loc->length, loc->piece_length));
  } catch (const std::exception&) {
    return fail(not_found(id));
  }
  return {};
}

FileStream::~FileStream() {
  if (session_ && listener_token_) session_->unsubscribe(listener_token_);
  release_window();
  if (fd_ >= 0) ::close(fd_);
  --g_open_streams;  // last: a stream counted as gone holds no deadline any more
}

std::size_t FileStream::open_count() { return g_open_streams.load(); }

std::size_t FileStream::deadline_count() {
  std::lock_guard lock(g_deadline_mutex);
  return g_deadlines.size();
}

uint64_t FileStream::length() const { return static_cast<uint64_t>(loc_.length); }
uint64_t FileStream::position() const { return pos_; }

Status FileStream::seek(uint64_t offset) {
  if (offset > length()) return fail("seek past end of file");
  pos_ = offset;
  return {};
}

void FileStream::cancel() {
  std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  shared_->wake(true);
}

std::function<void()> FileStream::canceller() const {
  std::weak_ptr<Shared> weak = shared_;
  return [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->cancelled = true;
      s->wake(true);
    }
  };
}

void FileStream::apply_window(int piece) {
  bool at_reader;
  {
    std::lock_guard lock(shared_->mutex);
    at_reader = shared_->has(piece);
  }
  // A reader that jumped (a new stream, a seek out of the window) first gets the pieces right at
  // it, alone; the read-ahead joins once the first of them is there. Every piece with a deadline
  // is a top pick for the engine, in no order among them, so read-ahead asked for at once would
  // be fetched beside, or ahead of, what the reader waits for. A new stream that goes on where
  // another just stopped (a player's next request) did not jump: it keeps what is on its way.
  const bool fresh = window_piece_ < 0;
  const std::optional<bool> left = fresh ? left_place_at(loc_.handle, piece) : std::nullopt;
  bool jump = fresh ? !left : piece < window_piece_ || piece > window_end_;
  const bool full = at_reader || (!jump && (fresh ? *left : window_full_));
  if (!jump && piece == window_piece_ && full == window_full_) return;
  window_piece_ = piece;
  window_full_ = full;
  const int64_t plen = loc_.piece_length;
  const int critical = critical_count(plen);
  const int window = full ? static_cast<int>(std::clamp<int64_t>((kWindowBytes + plen - 1) / plen, critical, kMaxWindow))
                          : critical;
  const int last = shared_->first_piece + static_cast<int>(shared_->have.size()) - 1;
  const int end = std::min(last, piece + window - 1);
  window_end_ = end;

  std::vector<int> wanted;
  {
    std::lock_guard lock(shared_->mutex);
    for (int p = piece; p <= end; ++p)
      if (!shared_->has(p)) wanted.push_back(p);
  }
  // A reader at pieces that are all there waits for nothing: no cause to disturb the peers.
  jump = jump && !wanted.empty();
  // Let go of what fell out of the window (behind the reader, or the old place after a seek).
  std::vector<int> kept, changed;
  for (int p : claimed_) {
    if (std::binary_search(wanted.begin(), wanted.end(), p)) kept.push_back(p);
    else if (release_deadline(loc_.handle, p)) changed.push_back(p);
  }
  for (int p : wanted) {
    if (std::binary_search(kept.begin(), kept.end(), p)) continue;
    int i = p - piece;
    const int deadline_ms = i < critical ? i * kCriticalStepMs
                                         : 1000 + static_cast<int>(int64_t(i - critical) * plen * 1000 / kReadAheadBytesPerSec);
    claim_deadline(loc_.handle, p, deadline_ms);
    changed.push_back(p);
  }
  claimed_ = std::move(wanted);
  if (jump) renew_deadlines(loc_.handle, {});
  else sync_deadlines(loc_.handle, std::move(changed));
}

void FileStream::release_window() {
  // What was asked of the peers for these pieces is withdrawn too when another reader remains
  // (see renew_deadlines): it would otherwise come before what that reader waits for.
  std::vector<int> ended;
  for (int p : claimed_)
    if (release_deadline(loc_.handle, p)) ended.push_back(p);
  // With no reader left, what is on its way may serve the player's next request at this place.
  if (!ended.empty() && any_held(loc_.handle)) renew_deadlines(loc_.handle, {});
  else sync_deadlines(loc_.handle, std::move(ended));
  // Where the reader was: a player's next request starts about there (a little before or after).
  if (window_piece_ >= 0) {
    const int slack = critical_count(loc_.piece_length);
    note_left_place(loc_.handle, window_piece_ - slack, window_piece_ + slack, window_full_);
  }
  claimed_.clear();
  window_piece_ = -1;
}

Result<std::size_t> FileStream::read_available(std::span<char> buf) {
  const uint64_t len = length();
  uint64_t end = len;
  if (!complete_) {
    // Extend over the run of verified pieces that starts at the position.
    const int64_t plen = loc_.piece_length;
    int p = static_cast<int>((loc_.offset + static_cast<int64_t>(pos_)) / plen);
    std::lock_guard lock(shared_->mutex);
    const int last = shared_->first_piece + static_cast<int>(shared_->have.size()) - 1;
    while (p <= last && shared_->has(p)) ++p;
    end = std::min<uint64_t>(len, static_cast<uint64_t>(static_cast<int64_t>(p) * plen - loc_.offset));
  }
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), end - pos_));
  if (fd_ < 0) {
    fd_ = ::open(loc_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(system_error(errno));
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, buf.data() + done, n - done, static_cast<off_t>(pos_ + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (r == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(r);
  }
  pos_ += done;
  return done;
}

asio::awaitable<Result<std::size_t>> FileStream::read(std::span<char> buf) {
  if (buf.empty() || pos_ >= length()) co_return std::size_t{0};
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->cancelled) co_return fail(ErrorCode::cancelled, "stream cancelled");
  }
  if (!complete_) {
    const int piece = static_cast<int>((loc_.offset + static_cast<int64_t>(pos_)) / loc_.piece_length);
    for (bool asked_engine = false;;) {
      bool have, passed, gone, cancelled, done;
      {
        std::lock_guard lock(shared_->mutex);
        have = shared_->has(piece);
        passed = shared_->has_passed(piece);
        gone = shared_->gone;
        cancelled = shared_->cancelled;
        done = shared_->missing == 0;
      }
      if (cancelled) co_return fail(ErrorCode::cancelled, "stream cancelled");
      if (gone) co_return fail(not_found(loc_.id));
      if (done) {
        complete_ = true;
        release_window();
        break;
      }
      if (have) break;
      if (passed || !asked_engine) {
        // Ask the engine: the piece may have finished before we subscribed, alerts may have
        // been dropped, or it passed and we wait for it to reach the disk.
        asked_engine = true;
        try {
          if (loc_.handle.have_piece(lt::piece_index_t(piece))) {
            std::lock_guard lock(shared_->mutex);
            shared_->mark(piece);
            continue;
          }
        } catch (const std::exception&) {
          co_return fail(not_found(loc_.id));
        }
      }
      apply_window(piece);
      // A passed piece only waits for its flush: look again shortly.
      bool woken = co_await wait_for_piece(shared_, piece, !passed,
                                           passed ? kFlushPoll : std::chrono::steady_clock::duration(kRecheckEvery));
      if (!woken) asked_engine = false;
    }
    if (!complete_) apply_window(piece);
  }
  co_return read_available(buf);
}

}  // namespace velmora::engine::session
