// SessionEngine: the TorrentEngine over our session layer. It holds exactly the media base URL and
// the shared session handle (which the media server shares); no cache, no lock, no list of its
// own. Every operation may be called from any thread at once; the session orders what must be
// ordered. Awaitable operations complete on the executor they are awaited on.
//
// Errors: the adapter's own checks are messages with an optional cause (validate_source.hpp,
// "Too many selected files", "Could not read torrent file"); an error of the session becomes one
// plain message, its engine text ("error pausing torrent\n\nCaused by:\n    torrent is already
// paused", "torrent 7 not found").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "engine/session/session.hpp"
#include "engine/stream/streams.hpp"
#include "engine/torrent_engine.hpp"

namespace velmora::engine {

class SessionEngine final : public TorrentEngine {
 public:
  // Starts what serves the session's files to the player and returns its base URL
  // ("http://127.0.0.1:PORT/media/TOKEN"); the app passes the media server's start.
  using MediaServerStart =
      std::function<boost::asio::awaitable<Result<std::string>>(std::shared_ptr<stream::Streams>)>;

  // Creates the output folder and the session folder (the system's error text on failure), opens
  // the session on the first free port of [port, min(port + 20, 65535)) with DHT on and UPnP off,
  // re-adding the stored torrents, then awaits start_media. Fails with the session's errors
  // ("error listening on TCP" with "no free TCP ports in range P..E", the store's
  // "error deserializing session database", ...) or start_media's. Nothing created
  // is undone on failure. The session is opened on a helper thread (it blocks until ready) and
  // the result posted back; await this on the shared runtime with two threads or more, since a
  // session dropped after a failed media start closes through that runtime.
  static Task<std::shared_ptr<SessionEngine>> create(std::filesystem::path output_folder,
                                                     std::filesystem::path session_folder, uint16_t port,
                                                     MediaServerStart start_media, NetworkSettings network = {});
  // The same with every session option given (tests turn DHT and LSD off with it).
  static Task<std::shared_ptr<SessionEngine>> create(session::SessionOptions options, MediaServerStart start_media);

  Task<std::vector<TorrentSummary>> list() override;
  Task<AddedTorrent> inspect(TorrentSource source, std::string destination) override;
  Task<void> cancel_inspection(TorrentSource source) override;
  Task<AddedTorrent> add(AddRequest request) override;
  Task<void> pause(TorrentId id) override;
  Task<void> resume(TorrentId id) override;
  Task<void> remove(TorrentId id, bool delete_files) override;
  // The details, statistics, peers and trackers, each looked up on its own: a torrent removed
  // after its statistics still yields a result (no peers, no trackers).
  Task<TorrentDetails> details(TorrentId id) override;
  Task<void> set_options(TorrentId id, TorrentOptionsChange change) override;
  Task<void> verify(TorrentId id) override;
  Task<void> announce(TorrentId id) override;
  Task<std::string> magnet_link(TorrentId id) override;
  Task<std::string> torrent_file(TorrentId id) override;
  // "torrent N not found"; "cannot determine mime type for file" for an index past the last file
  // or a name whose extension has no known media type.
  Result<std::string> media_stream_url(TorrentId id, FileIndex file) override;
  // "error listening on TCP: no free TCP ports in range P..E" when incoming cannot be opened.
  Status apply_network(const NetworkSettings& settings) override;
  void apply_seeding_goals(const SeedingGoals& goals) override;
  void apply_queue_limits(const QueueLimits& limits) override;
  Task<void> move_in_queue(TorrentId id, QueueMove move) override;
  void close() override;

  // Versioned: only the records of torrents that changed are copied out.
  Task<ListingChanges> list_changes(uint64_t since) override;

  // The base URL "http://127.0.0.1:PORT/media/TOKEN", the shared session handle and the
  // session's streams (shared with the media server).
  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<session::Session>& session() const { return session_; }
  const std::shared_ptr<stream::Streams>& streams() const { return streams_; }

  SessionEngine(std::string base_url, std::shared_ptr<session::Session> session, std::shared_ptr<stream::Streams> streams)
      : base_url_(std::move(base_url)), session_(std::move(session)), streams_(std::move(streams)) {}

 private:
  // Shared by inspect (list-only) and add.
  Task<AddedTorrent> add_source(const TorrentSource& source, const std::string& destination,
                                session::AddOptions options);

  const std::string base_url_;
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<stream::Streams> streams_;
};

}  // namespace velmora::engine
