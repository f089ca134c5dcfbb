/*
 * Fits two ways of building the session engine to the one EngineFactory signature. The product
 * passes its four values straight on, while the loopback variant fills a SessionOptions first.
 * Both hand over media_stream::start and return either the engine as its base type or the error
 * from its creation.
 */
#include "app/engine_factory.hpp"

#include <optional>

#include "engine/embedded/session_engine.hpp"
#include "media_stream/media_stream.hpp"

namespace velmora::app {
namespace {

// Takes the options by value so that they live in the coroutine's frame, past the caller's return.
engine::Task<std::shared_ptr<engine::TorrentEngine>> open(engine::session::SessionOptions options) {
  auto built = co_await engine::SessionEngine::create(std::move(options), media_stream::start);
  if (!built) co_return fail(built.error());
  co_return std::shared_ptr<engine::TorrentEngine>(std::move(*built));
}

engine::Task<std::shared_ptr<engine::TorrentEngine>> open_product(std::string download, std::filesystem::path session,
                                                                   uint16_t port, engine::NetworkSettings network) {
  auto built = co_await engine::SessionEngine::create(std::move(download), std::move(session), port, media_stream::start, network);
  if (!built) co_return fail(built.error());
  co_return std::shared_ptr<engine::TorrentEngine>(std::move(*built));
}

}  // namespace

EngineFactory session_engine_factory() { return open_product; }

EngineFactory loopback_engine_factory(std::string_view disk_io) {
  using DiskIo = engine::session::SessionOptions::DiskIo;
  // Stays empty for any other name, which leaves the default of SessionOptions in place.
  std::optional<DiskIo> disk;
  if (disk_io == "mmap") disk = DiskIo::mmap;
  if (disk_io == "posix") disk = DiskIo::posix;
  // Not a coroutine itself: the captured choice is read before the task is returned, so the task
  // does not depend on the factory's lifetime.
  return [disk](std::string download, std::filesystem::path session, uint16_t port, engine::NetworkSettings network) {
    engine::session::SessionOptions o;
    if (disk) o.disk_io = *disk;
    o.output_folder = std::move(download);
    o.session_folder = std::move(session);
    o.first_port = port;
    o.network = network;
    o.enable_dht = false;
    o.dht_bootstrap_nodes = "";
    o.enable_lsd = false;
    return open(std::move(o));
  };
}

}  // namespace velmora::app
