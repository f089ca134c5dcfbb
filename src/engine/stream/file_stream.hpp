// FileStream: a readable, seekable stream over one file of a torrent, usable while the torrent
// downloads.
//
// Reads return the file's bytes in order from the position; a read that reaches pieces not yet
// downloaded waits for them (it never fails for that) while the pieces at the read position get
// libtorrent deadlines: the first few with short, time-critical ones, then, once the first of
// them is there, a read-ahead window of about 16 MiB with later ones. Verified pieces are read
// from the file on disk with pread (never lt::read_piece), so a complete file streams at disk
// speed. Destroying the stream releases its deadlines; pieces that several streams want keep
// their deadline until the last one lets go.
//
// A reader that jumps (a new stream, or a seek out of its window) waits for little more than the
// pieces it needs: what the peers were asked for before (the read-ahead of the place left, the
// torrent's ordinary download) is withdrawn, except pieces that some stream still wants. Peers
// send requested blocks in order, so otherwise the new place would wait behind seconds of
// others at a peer that uploads slowly. The same happens when a stream goes while others remain.
// A new stream that starts where another stopped a moment ago (players read a file as a run of
// requests) goes on from there: it withdraws nothing and gets its whole window at once.
//
// A piece is read only once libtorrent reports it on disk (have_piece), which can trail its hash
// check. Opening a file that is not selected for download selects it (persistently): libtorrent
// keeps the bytes of unselected files in its part file, where pread cannot see them. Seeking has
// no effect on the torrent; deadlines are placed by the first read that needs missing pieces.
//
// Streams are opened through the session's Streams (streams.hpp), which holds the deadlines
// of all of them.
//
// Thread safety: one FileStream is used by one task at a time (read, seek, length); cancel() may
// be called from any thread. Any number of streams, on the same or different files, may be used
// at once from any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "engine/session/session.hpp"
#include "engine/stream/deadlines.hpp"
#include "support/error.hpp"

namespace velmora::engine::stream {

using session::TorrentId;

class FileStream {
 public:
  // Opens file `file_index` (as listed) of torrent `id`, positioned at 0, its deadlines held in
  // `deadlines` (the session's). Fails with "torrent N not found", "invalid file" or "torrent
  // metadata is not resolved".
  static Result<std::unique_ptr<FileStream>> open(std::shared_ptr<session::Session> session,
                                                  std::shared_ptr<Deadlines> deadlines, TorrentId id,
                                                  uint64_t file_index);

  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Total length of the file in bytes, known at open.
  uint64_t length() const;
  // Current position.
  uint64_t position() const;

  // Moves to an absolute offset (at most length()). Fails with "seek past end of file".
  Status seek(uint64_t offset);

  // Reads up to buf.size() bytes at the position and advances it; 0 only at the end of the file.
  // Waits for missing pieces. Fails with the system's text for an I/O error, "torrent N not found"
  // when the torrent is removed meanwhile, or "stream cancelled" after cancel().
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> buf);

  // Makes a pending and every later read fail with "stream cancelled". Thread-safe.
  void cancel();
  // A callable doing cancel() that stays safe to call after the stream is gone.
  std::function<void()> canceller() const;

  struct Shared;  // state shared with the session's event listener

 private:
  FileStream() = default;
  void apply_window(int piece);
  void release_window();
  Result<std::size_t> read_available(std::span<char> buf);

  std::shared_ptr<session::Session> session_;
  std::shared_ptr<Deadlines> deadlines_;
  session::FileLocation loc_;
  std::shared_ptr<Shared> shared_;
  uint64_t listener_token_ = 0;
  uint64_t pos_ = 0;
  int fd_ = -1;
  bool complete_ = false;      // every piece of the file was verified at open or since
  bool included_ = false;      // file selected for download (checked or done on first wait)
  int window_piece_ = -1;      // piece the deadline window was last placed at
  int window_end_ = -1;        // and its last piece
  bool window_full_ = false;   // with the read-ahead (else the pieces right at the reader only)
  std::vector<int> claimed_;   // pieces this stream holds a deadline on
};

}  // namespace velmora::engine::stream
