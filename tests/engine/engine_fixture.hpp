// A SessionEngine on loopback for the engine tests: DHT and LSD off, its own folders in a test
// folder, the real media server; and the engine's answers in the JSON forms the interface receives.
#pragma once

#include <utility>  // first: boost 1.74 asio needs std::exchange declared

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "engine/embedded/session_engine.hpp"
#include "keep_for_process.hpp"
#include "media_stream/media_stream.hpp"
#include "runtime.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"
#include "wire/records.hpp"

namespace velmora::engine::testing {

// Options for an engine under `root`: downloads/ and session/, a free port, no DHT or LSD.
inline session::SessionOptions loopback_options(const std::filesystem::path& root) {
  session::SessionOptions o;
  o.output_folder = root / "downloads";
  o.session_folder = root / "session";
  o.first_port = test::free_port();
  o.enable_dht = false;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  return o;
}

class LoopbackEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = rt.run(SessionEngine::create(loopback_options(dir.path), velmora::media_stream::start));
    ASSERT_TRUE(created) << created.error().chain_text();
    engine = *created;
  }
  void TearDown() override {
    // The media server's loop holds the session for good, and closing a session needs a running
    // runtime: keep one reference forever so that stopping the runtime never closes it.
    if (engine) velmora::test::keep_for_process(engine->session());
    engine.reset();
  }
  uint16_t engine_port() { return engine->session()->listen_port(); }

  TestDir dir;  // declared first: removed after the runtime has let go of the session
  test::Runtime rt{test::Runtime::AtEnd::leave_to_exit};
  std::shared_ptr<SessionEngine> engine;
};

// The engine's answers as the interface receives them.
inline Result<nlohmann::ordered_json> as_json(Result<AddedTorrent> r) {
  if (!r) return std::unexpected(r.error());
  return wire::added_json(*r);
}
inline Result<nlohmann::ordered_json> as_json(Result<TorrentDetails> r) {
  if (!r) return std::unexpected(r.error());
  return wire::torrent_details_json(*r);
}

}  // namespace velmora::engine::testing
