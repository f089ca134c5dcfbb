// The program's engine interface. Every torrent operation of the commands and the snapshot task
// goes through it. Implementations are safe for concurrent use from any thread; the awaitable
// operations run on the shared Asio runtime and complete with their result or an Error whose
// chain text is what the interface shows. Results are the typed records of engine/records.hpp;
// their JSON form is the bridge's (wire/records.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "engine/network_settings.hpp"
#include "engine/records.hpp"
#include "engine/sources.hpp"
#include "support/error.hpp"

namespace velmora::engine {

using FileIndex = uint64_t;

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

class TorrentEngine {
 public:
  virtual ~TorrentEngine() = default;

  // Every torrent with its statistics, in list order.
  virtual Task<std::vector<TorrentSummary>> list() = 0;
  // What adding would produce, without adding (id unset, seen_peers set).
  virtual Task<AddedTorrent> inspect(TorrentSource source, std::string destination) = 0;
  // Ends the inspections of `source` that still wait for a magnet's metadata: each fails with
  // "Inspection was cancelled" and leaves nothing behind. No effect when nothing waits; by default
  // (engines whose inspections never wait) nothing to do.
  virtual Task<void> cancel_inspection(TorrentSource source) {
    (void)source;
    co_return Status{};
  }
  // Adds and starts the torrent; the add result with its id.
  virtual Task<AddedTorrent> add(AddRequest request) = 0;
  virtual Task<void> pause(TorrentId id) = 0;
  virtual Task<void> resume(TorrentId id) = 0;
  // Pauses, then removes the torrent, and its files when delete_files.
  virtual Task<void> remove(TorrentId id, bool delete_files) = 0;
  // One torrent in detail: files, stats, peers, trackers.
  virtual Task<TorrentDetails> details(TorrentId id) = 0;
  // A torrent's own settings: some of them changed at once and for good.
  virtual Task<void> set_options(TorrentId id, TorrentOptionsChange change) = 0;
  // Checks the torrent's data on disk again; what fails the check is downloaded again.
  virtual Task<void> verify(TorrentId id) = 0;
  // Announces to the torrent's trackers (and the DHT) now.
  virtual Task<void> announce(TorrentId id) = 0;
  // A magnet link with the torrent's name and trackers.
  virtual Task<std::string> magnet_link(TorrentId id) = 0;
  // The bytes of the torrent's metainfo file (those it was added from, when it was).
  virtual Task<std::string> torrent_file(TorrentId id) = 0;
  // The loopback media URL of one file; synchronous, waits for nothing. Asked for when playback
  // starts, so it also asks the peers for the pieces a player reads first.
  virtual Result<std::string> media_stream_url(TorrentId id, FileIndex file) = 0;

  // Applies the rate limits and the incoming-connection choice at once; synchronous. Fails with
  // the engine's text when incoming connections cannot be opened (the limits apply regardless).
  virtual Status apply_network(const NetworkSettings& settings) = 0;
  // The settings' seeding goals, for the torrents that follow them; synchronous, applied from now.
  virtual void apply_seeding_goals(const SeedingGoals& goals) = 0;
  // The queue's limits; synchronous, applied from now.
  virtual void apply_queue_limits(const QueueLimits& limits) = 0;
  // Moves a torrent in the download queue.
  virtual Task<void> move_in_queue(TorrentId id, QueueMove move) = 0;
  // Ends the engine before the process exits: saves what a restart needs and closes the session;
  // blocks until done. Nothing may be called afterwards.
  virtual void close() = 0;

  // The listing as the changes since the listing whose version was `since` (0: none seen).
  // By default the whole list() in `whole`.
  virtual Task<ListingChanges> list_changes(uint64_t since) {
    (void)since;
    auto all = co_await list();
    if (!all) co_return std::unexpected(all.error());
    ListingChanges out;
    out.whole = std::move(*all);
    co_return out;
  }
};

}  // namespace velmora::engine
