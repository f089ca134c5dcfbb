#include "engine/stream/streams.hpp"

#include <exception>

#include <libtorrent/torrent_handle.hpp>

#include "engine/stream/media_types.hpp"
#include "engine/stream/openings.hpp"

namespace velmora::engine::stream {

Streams::Streams(std::shared_ptr<session::Session> session)
    : session_(std::move(session)), deadlines_(std::make_shared<Deadlines>()) {}

Result<std::unique_ptr<FileStream>> Streams::open(TorrentId id, uint64_t file_index) const {
  return FileStream::open(session_, deadlines_, id, file_index);
}

Status Streams::prefetch(TorrentId id, uint64_t file_index) const {
  auto loc = session_->locate_file(id, file_index);
  if (!loc) return std::unexpected(loc.error());
  try {
    // A deadline on a piece of an unselected file would download it into the part file.
    if (loc->handle.file_priority(loc->torrent_file) == lt::dont_download) return {};
    // Playback starts here: what the peers were asked for so far can wait (a piece on disk is
    // skipped by the engine).
    deadlines_->renew(loc->handle, opening_deadlines(loc->offset, loc->length, loc->piece_length));
  } catch (const std::exception&) {
    return fail(Error(ErrorCode::not_found, "torrent " + std::to_string(id) + " not found"));
  }
  return {};
}

Result<std::string> Streams::media_type(TorrentId id, uint64_t file_index) const {
  auto loc = session_->locate_file(id, file_index);
  if (!loc) {
    if (loc.error().is(ErrorCode::not_found)) return std::unexpected(loc.error());
    return fail("cannot determine mime type for file");
  }
  auto type = media_type_for_name(loc->path.filename().string());
  if (!type) return fail("cannot determine mime type for file");
  return std::string(*type);
}

}  // namespace velmora::engine::stream
