#include "engine/stream/file_stream.hpp"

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

#include "engine/stream/openings.hpp"

namespace velmora::engine::stream {

namespace asio = boost::asio;

namespace {

constexpr int64_t kCriticalBytes = 4 << 20;   // pieces right at the reader: short deadlines
constexpr int64_t kWindowBytes = 16 << 20;    // read-ahead window, sized for video bitrates
constexpr int kMaxWindow = 128;
// The read-ahead's deadlines follow one another as if the bytes were read at this rate, above a
// video's bitrate. The engine asks only for pieces whose deadline is near (about a second plus
// the time pieces have been taking), so the spacing sets how fast the read-ahead is asked for:
// a quarter of a second per piece, as before, held 64 KiB pieces to 256 KiB/s, below the
// bitrate of a common video.
constexpr int64_t kReadAheadBytesPerSec = 4 << 20;
constexpr auto kRecheckEvery = std::chrono::seconds(1);  // a wait re-asks the engine this often
constexpr auto kFlushPoll = std::chrono::milliseconds(5);

Error not_found(TorrentId id) { return Error(ErrorCode::not_found, "torrent " + std::to_string(id) + " not found"); }

int critical_count(int64_t plen) {
  return static_cast<int>(std::clamp<int64_t>((kCriticalBytes + plen - 1) / plen, 1, kMaxCritical));
}

}  // namespace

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

Result<std::unique_ptr<FileStream>> FileStream::open(std::shared_ptr<session::Session> session,
                                                     std::shared_ptr<Deadlines> deadlines, TorrentId id,
                                                     uint64_t file_index) {
  auto loc = session->locate_file(id, file_index);
  if (!loc) return std::unexpected(loc.error());

  std::unique_ptr<FileStream> fs(new FileStream());
  deadlines->stream_opened();
  fs->deadlines_ = std::move(deadlines);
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
      [s, id, first, last](const session::TorrentEvent& e) {
        if (e.id != id) return;
        if (e.kind == session::TorrentEvent::Kind::PieceFinished) {
          if (e.piece < first || e.piece > last) return;
          // Passing the check can come before the piece is flushed: the reader confirms with
          // have_piece(), which turns true only once the data is on disk.
          std::lock_guard lock(s->mutex);
          s->passed[e.piece - s->first_piece] = 1;
          if (s->waiting_for == e.piece) s->wake(true);
        } else if (e.kind == session::TorrentEvent::Kind::Removed) {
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

FileStream::~FileStream() {
  if (session_ && listener_token_) session_->unsubscribe(listener_token_);
  release_window();
  if (fd_ >= 0) ::close(fd_);
  deadlines_->stream_closed();  // last: a stream counted as gone holds no deadline any more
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
  const std::optional<bool> left = fresh ? deadlines_->left_place_at(loc_.handle, piece) : std::nullopt;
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
    else if (deadlines_->release(loc_.handle, p)) changed.push_back(p);
  }
  for (int p : wanted) {
    if (std::binary_search(kept.begin(), kept.end(), p)) continue;
    int i = p - piece;
    const int deadline_ms = i < critical ? i * kCriticalStepMs
                                         : 1000 + static_cast<int>(int64_t(i - critical) * plen * 1000 / kReadAheadBytesPerSec);
    deadlines_->claim(loc_.handle, p, deadline_ms);
    changed.push_back(p);
  }
  claimed_ = std::move(wanted);
  if (jump) deadlines_->renew(loc_.handle, {});
  else deadlines_->sync(loc_.handle, std::move(changed));
}

void FileStream::release_window() {
  // What was asked of the peers for these pieces is withdrawn too when another reader remains
  // (see Deadlines::renew): it would otherwise come before what that reader waits for.
  std::vector<int> ended;
  for (int p : claimed_)
    if (deadlines_->release(loc_.handle, p)) ended.push_back(p);
  // With no reader left, what is on its way may serve the player's next request at this place.
  if (!ended.empty() && deadlines_->any_held(loc_.handle)) deadlines_->renew(loc_.handle, {});
  else deadlines_->sync(loc_.handle, std::move(ended));
  // Where the reader was: a player's next request starts about there (a little before or after).
  if (window_piece_ >= 0) {
    const int slack = critical_count(loc_.piece_length);
    deadlines_->note_left_place(loc_.handle, window_piece_ - slack, window_piece_ + slack, window_full_);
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

}  // namespace velmora::engine::stream
