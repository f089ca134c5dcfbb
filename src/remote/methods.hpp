// The remote protocol's methods (rpc-version 17) over the engine interface and the settings store.
// Torrent ids of the protocol are the engine's ids (both start at 1 and are never reused);
// states map as: paused -> 0 stopped, initializing -> 2 checking, live -> 4 downloading or
// 6 seeding once finished, error -> 0 with error 3 and its text. What the engine cannot do
// (queue moves, per-torrent limits, verify, reannounce, moving data, port test) answers the
// protocol's error result naming it; nothing answers a success it did not perform.
//
// call() may be awaited from any runtime thread, several at once: the only shared state, the
// recently-removed list, sits behind a mutex.
#pragma once

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/torrent_engine.hpp"
#include "remote/protocol.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::remote {

class Methods {
 public:
  // `data_dir` is the application data folder (metainfo sent inline is staged below it).
  Methods(std::shared_ptr<engine::TorrentEngine> engine, std::shared_ptr<settings::SettingsStore> settings,
          std::filesystem::path data_dir);

  // Runs one call; the answer's body text ({"arguments", "result", "tag"}). An unknown method
  // answers "method name not recognized"; a bad argument names it in the result.
  boost::asio::awaitable<std::string> call(RpcCall call, std::string session_id);

  // The protocol's id of an engine id.
  static int64_t rpc_id(engine::TorrentId id) { return static_cast<int64_t>(id); }

  struct Removed {
    int64_t rpc_id;
    std::chrono::steady_clock::time_point when;
  };

  // Notes the ids of a fresh listing; torrents gone since the last one count as removed (for
  // "recently-active" callers). Returns the rpc ids removed within the last minute.
  std::vector<int64_t> note_listing(const std::vector<engine::TorrentSummary>& torrents);

  const std::shared_ptr<engine::TorrentEngine>& engine() const { return engine_; }
  // Null only once the app has let the store go (it is held weakly: the store's save listener
  // holds these methods).
  std::shared_ptr<settings::SettingsStore> settings() const { return settings_.lock(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  std::shared_ptr<engine::TorrentEngine> engine_;
  std::weak_ptr<settings::SettingsStore> settings_;
  std::filesystem::path data_dir_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::set<int64_t> known_;        // guarded by mu_: rpc ids of the last listing
  std::vector<Removed> removed_;   // guarded by mu_
};

}  // namespace velmora::remote
