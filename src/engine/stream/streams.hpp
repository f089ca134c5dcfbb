// Streams: the player's way into one session's torrents. It opens file streams, asks for what a
// player reads first when playback is asked for, and names a file's media type; it holds the
// piece deadlines of all its streams (Deadlines), so that streams on the same torrent share them.
// One per session: the engine makes it with the session and hands it to the media server.
//
// File indices are as listed (FileEntry positions, without padding files).
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/session.hpp"
#include "engine/stream/deadlines.hpp"
#include "engine/stream/file_stream.hpp"
#include "support/error.hpp"

namespace velmora::engine::stream {

class Streams {
 public:
  explicit Streams(std::shared_ptr<session::Session> session);

  // A stream over file `file_index` of torrent `id`, positioned at 0. Fails with "torrent N not
  // found", "invalid file" or "torrent metadata is not resolved".
  Result<std::unique_ptr<FileStream>> open(TorrentId id, uint64_t file_index) const;

  // Gives the pieces of opening_deadlines() their deadlines now, when playback of the file is
  // asked for. Pieces already there cost nothing; a file not selected for download is left
  // alone (opening a stream selects it). The deadlines belong to no stream: they end when the
  // pieces arrive, when a stream that also wanted one lets go of it, or when a stream jumps
  // elsewhere. Like a jump, it withdraws what the peers were asked for besides the pieces streams
  // want. Waits for nothing. Fails as open() does.
  Status prefetch(TorrentId id, uint64_t file_index) const;

  // The media type of the file, from its name. Fails with "torrent N not found", or "cannot
  // determine mime type for file" for a file index past the last file, a torrent without
  // metadata yet, or an extension the table does not know.
  Result<std::string> media_type(TorrentId id, uint64_t file_index) const;

  // Streams open, and (torrent, piece) deadlines they hold; for tests and diagnostics.
  std::size_t open_count() const { return deadlines_->open_streams(); }
  std::size_t deadline_count() const { return deadlines_->count(); }

 private:
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<Deadlines> deadlines_;
};

}  // namespace velmora::engine::stream
