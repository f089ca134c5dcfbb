#include "app/engine_factory.hpp"

namespace velmora::app {
namespace {

engine::Task<std::shared_ptr<engine::TorrentEngine>> unavailable(std::string, std::filesystem::path, uint16_t) {
  co_return fail("The torrent engine is not part of this build");
}

}  // namespace

// TODO(app): construct SessionEngine::create(download, session, port) once it is on main.
EngineFactory session_engine_factory() { return unavailable; }

}  // namespace velmora::app
