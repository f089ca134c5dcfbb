/*
 * Puts the engine's interface on top of a session and a media server. Creation builds the parts in
 * order: folders, session, streams, then the server, whose base address the engine keeps for its
 * playback URLs. Adding and inspecting a torrent share one path through add_source, after their
 * own checks of the input. Calls such as pause, verify and details await the session and pass a
 * failure through engine_error, so that callers get one plain message with its code, while the
 * full chain of causes goes to the log where one is written.
 */
#include "engine/embedded/session_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/stream/media_types.hpp"
#include "engine/stream/openings.hpp"
#include "engine/validate_source.hpp"
#include "support/async.hpp"
#include "support/log.hpp"
#include "support/fs.hpp"

namespace velmora::engine {

namespace asio = boost::asio;

namespace {

// The session's errors reach callers as one plain message, the engine's own layout, keeping
// their code.
Error engine_error(const Error& e) { return Error(e.code, e.engine_text()); }

// Reads a .torrent file whole. The size was checked on the metadata already; reading stops one
// byte past the limit so that a file that grew since cannot make us hold more than that.
Result<std::string> read_torrent_file(const std::string& path) {
  constexpr const char* kCannotRead = "Could not read torrent file";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(kCannotRead, system_error_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the value is kept before the descriptor is released.
      int err = errno;
      ::close(fd);
      return fail(kCannotRead, system_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly the limit passes, and at most one buffer
    // (65536 bytes) is held beyond it before reading stops.
    if (bytes.size() > kMaxTorrentFileBytes) {
      ::close(fd);
      return fail("Torrent metadata exceeds the 10 MB safety limit");
    }
  }
  ::close(fd);
  return bytes;
}

// Session::create blocks until the session is ready, and may itself need the runtime's threads;
// run it on a helper thread so the awaiting worker stays free, and resume on our executor.
asio::awaitable<Result<std::shared_ptr<session::Session>>> create_session(session::SessionOptions options) {
  // Fetched before the hop, since this_coro can only be asked inside the coroutine; the lambda
  // carries the executor to the helper thread together with the options.
  auto executor = co_await asio::this_coro::executor;
  auto open = [executor, options = std::move(options)]() mutable {
    return session::Session::create(executor, std::move(options));
  };
  auto result = co_await async::run_detached(std::move(open));
  co_return result;
}

}  // namespace

// Not a coroutine itself: it fills the options and returns the other overload's task. The options
// are moved into that task, so nothing refers to this function's locals once it has returned.
Task<std::shared_ptr<SessionEngine>> SessionEngine::create(std::filesystem::path output_folder,
                                                           std::filesystem::path session_folder, uint16_t port,
                                                           MediaServerStart start_media, NetworkSettings network) {
  session::SessionOptions options;
  options.output_folder = std::move(output_folder);
  options.session_folder = std::move(session_folder);
  options.first_port = port;
  options.network = network;
  return create(std::move(options), std::move(start_media));
}

Task<std::shared_ptr<SessionEngine>> SessionEngine::create(session::SessionOptions options,
                                                           MediaServerStart start_media) {
  if (auto ok = fs::create_dirs(options.output_folder); !ok) co_return fail(ok.error());
  if (auto ok = fs::create_dirs(options.session_folder); !ok) co_return fail(ok.error());
  // A callback set by the caller is kept; the media openings lead only when none was given.
  if (!options.on_files_known) options.on_files_known = stream::lead_with_media_openings;
  auto session = co_await create_session(std::move(options));
  if (!session) co_return fail(session.error());
  // Made before the server starts, because start_media needs it. The same object then goes to the
  // engine, so that the prefetch in media_stream_url and the server's requests work on shared
  // state. No engine exists until the server has given its address; if it fails, the references
  // held here are dropped.
  auto streams = std::make_shared<stream::Streams>(*session);
  auto base_url = co_await start_media(streams);
  if (!base_url) co_return fail(base_url.error());
  co_return std::make_shared<SessionEngine>(std::move(*base_url), std::move(*session), std::move(streams));
}

Task<std::vector<TorrentSummary>> SessionEngine::list() {
  auto torrents = co_await session_->list();
  if (!torrents) co_return fail(engine_error(torrents.error()));
  co_return std::move(*torrents);
}

Task<ListingChanges> SessionEngine::list_changes(uint64_t since) {
  auto changes = co_await session_->list_changes(since);
  if (!changes) co_return fail(engine_error(changes.error()));
  co_return std::move(*changes);
}

// Takes source and destination by reference across suspensions. That holds because inspect and add
// keep them as values in their own coroutine frames and await this call; a caller that started the
// task and let its arguments go would leave the references dangling.
Task<AddedTorrent> SessionEngine::add_source(const TorrentSource& source, const std::string& destination,
                                             session::AddOptions options) {
  session::AddSource input;
  if (source.kind == SourceKind::File) {
    auto bytes = read_torrent_file(source.value);
    if (!bytes) co_return fail(bytes.error());
    input = session::AddSource::metainfo(std::move(*bytes));
  } else {
    // Trimmed the same way as in cancel_inspection, so that both hand the session the same text
    // for one magnet.
    input = session::AddSource::magnet(std::string(trim_magnet(source.value)));
  }
  // Set here for both callers: whatever they put in these fields is overwritten, while list_only,
  // only_files and torrent_options pass through as given.
  options.output_folder = std::filesystem::path(destination);
  options.paused = false;
  options.overwrite = false;
  // No time limit of ours on a magnet's metadata: the wait ends when the metadata arrives or the
  // engine gives up on its own. A century stands in for "never" without overflowing the clock.
  options.metadata_timeout = std::chrono::hours(24 * 365 * 100);
  // Read before the options are moved into the session call; the messages below still need it.
  const bool list_only = options.list_only;
  auto added = co_await session_->add(std::move(input), std::move(options));
  if (!added) {
    log::warn("engine", std::string(list_only ? "could not inspect " : "could not add ") + source.value + ": " +
                            added.error().chain_text());
    co_return fail(engine_error(added.error()));
  }
  // An inspection adds nothing, so it leaves no line in the log. A torrent without a name is
  // logged by its info hash.
  if (!list_only && added->id)
    log::info("engine", "added torrent " + std::to_string(*added->id) + " (" + added->name.value_or(added->info_hash) +
                            ") to " + destination);
  co_return std::move(*added);
}

// Both checks run before the source is opened or handed to the session. The destination is checked
// although nothing is to be written, so an inspection fails on the same bad destination that add
// would refuse.
Task<AddedTorrent> SessionEngine::inspect(TorrentSource source, std::string destination) {
  if (auto ok = validate_source(source); !ok) co_return fail(ok.error());
  if (auto ok = check_destination(destination); !ok) co_return fail(ok.error());
  session::AddOptions options;
  options.list_only = true;
  co_return co_await add_source(source, destination, std::move(options));
}

// Succeeds for a file source without asking the session anything, and for a magnet without
// reporting whether an inspection was waiting.
Task<void> SessionEngine::cancel_inspection(TorrentSource source) {
  // Only a magnet's inspection waits (for its metadata); a file's answers at once.
  if (source.kind == SourceKind::Magnet) co_await session_->cancel_inspection(std::string(trim_magnet(source.value)));
  co_return Status{};
}

Task<AddedTorrent> SessionEngine::add(AddRequest request) {
  if (auto ok = validate_source(request.source); !ok) co_return fail(ok.error());
  if (auto ok = check_destination(request.destination); !ok) co_return fail(ok.error());
  if (request.file_indices.size() > kMaxSelectedFiles) co_return fail("Too many selected files");
  // An empty selection leaves only_files unset instead of passing on an empty list.
  session::AddOptions options;
  options.list_only = false;
  // Passed as given: no sorting, no de-duplication, no range check here.
  if (!request.file_indices.empty()) options.only_files = std::move(request.file_indices);
  options.torrent_options = request.options;
  co_return co_await add_source(request.source, request.destination, std::move(options));
}

Task<void> SessionEngine::pause(TorrentId id) {
  auto done = co_await session_->pause(id);
  if (!done) co_return fail(engine_error(done.error()));
  co_return Status{};
}

Task<void> SessionEngine::resume(TorrentId id) {
  auto done = co_await session_->resume(id);
  if (!done) co_return fail(engine_error(done.error()));
  co_return Status{};
}

Task<void> SessionEngine::remove(TorrentId id, bool delete_files) {
  // Both session calls pause the torrent before it leaves the session. (Two statements, not a
  // conditional over two co_awaits: g++ 12 destroys the operands' temporaries twice.)
  Status done;
  if (delete_files)
    done = co_await session_->delete_with_files(id);
  else
    done = co_await session_->forget(id);
  // Both branches leave their result in done, so a failed removal is logged and reported the same
  // way with or without deleting files.
  if (!done) {
    log::warn("engine", "could not remove torrent " + std::to_string(id) + ": " + done.error().chain_text());
    co_return fail(engine_error(done.error()));
  }
  log::info("engine", "removed torrent " + std::to_string(id) + (delete_files ? " and its files" : ""));
  co_return Status{};
}

// The record and the statistics are required, and a failure of either fails the call. The parts
// are fetched one after another with a suspension possible between them, so they are not a
// snapshot of a single moment.
Task<TorrentDetails> SessionEngine::details(TorrentId id) {
  auto record = co_await session_->details(id);
  if (!record) co_return fail(engine_error(record.error()));
  auto stats = co_await session_->stats(id);
  if (!stats) co_return fail(engine_error(stats.error()));

  TorrentDetails out{.torrent = std::move(*record), .stats = std::move(*stats)};
  // From here on a failure is not passed on: the field keeps its default and the details are still
  // returned, for example with no peers listed.
  auto peers = co_await session_->peers(id);
  if (peers) out.peers = std::move(*peers);
  auto trackers = co_await session_->trackers(id);
  if (trackers) out.trackers = std::move(*trackers);
  auto options = co_await session_->options(id);
  if (options) out.options = *options;
  co_return out;
}

Task<void> SessionEngine::set_options(TorrentId id, TorrentOptionsChange change) {
  auto done = co_await session_->set_options(id, change);
  if (!done) co_return fail(engine_error(done.error()));
  co_return Status{};
}

Task<void> SessionEngine::verify(TorrentId id) {
  auto done = co_await session_->verify(id);
  if (!done) co_return fail(engine_error(done.error()));
  log::info("engine", "checking the data of torrent " + std::to_string(id));
  co_return Status{};
}

Task<void> SessionEngine::announce(TorrentId id) {
  auto done = co_await session_->announce(id);
  if (!done) co_return fail(engine_error(done.error()));
  co_return Status{};
}

Task<std::string> SessionEngine::magnet_link(TorrentId id) {
  auto link = co_await session_->magnet_link(id);
  if (!link) co_return fail(engine_error(link.error()));
  co_return std::move(*link);
}

Task<std::string> SessionEngine::torrent_file(TorrentId id) {
  auto bytes = co_await session_->torrent_file(id);
  if (!bytes) co_return fail(engine_error(bytes.error()));
  co_return std::move(*bytes);
}

// Answers directly instead of through a task, and hands on the session's error as it is, without
// engine_error.
Status SessionEngine::apply_network(const NetworkSettings& settings) {
  if (auto ok = session_->apply_network(settings); !ok) return fail(ok.error());
  return {};
}

void SessionEngine::apply_seeding_goals(const SeedingGoals& goals) { session_->set_seeding_goals(goals); }

void SessionEngine::apply_queue_limits(const QueueLimits& limits) { session_->set_queue_limits(limits); }

Task<void> SessionEngine::move_in_queue(TorrentId id, QueueMove move) {
  auto done = co_await session_->move_in_queue(id, move);
  if (!done) co_return fail(engine_error(done.error()));
  co_return Status{};
}

void SessionEngine::close() { session_->close(); }

Result<std::string> SessionEngine::media_stream_url(TorrentId id, FileIndex file) {
  constexpr const char* kNoMimeType = "cannot determine mime type for file";
  auto location = session_->locate_file(id, file);
  // Only not_found keeps its own error; any other failure to locate the file is reported with the
  // same text as an unknown media type.
  if (!location) {
    if (location.error().is(ErrorCode::not_found)) return fail(location.error());
    return fail(kNoMimeType);
  }
  // Judged by the file name alone, and before the prefetch, so that no pieces are requested early
  // for a file that gets no address.
  if (!stream::media_type_for_name(location->path.filename().string())) return fail(kNoMimeType);
  // The address is asked for when playback starts: the pieces a player reads first are asked of
  // the peers now, before the player's first request arrives.
  if (auto asked = streams_->prefetch(id, file); !asked)
    log::warn("media", "could not prioritise torrent " + std::to_string(id) + " file " + std::to_string(file) + ": " +
                           asked.error().chain_text());
  // Torrent 3, file 0 gives the base address followed by "/3/0". A failed prefetch was only
  // logged, so the address is returned all the same.
  return base_url_ + "/" + std::to_string(id) + "/" + std::to_string(file);
}

}  // namespace velmora::engine
