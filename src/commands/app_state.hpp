// The one state object that commands reach: shared handles to the engine and the settings store.
// Declared here, with the commands that read it; built once by the set-up step (app/), never replaced or mutated afterwards, so any thread may read it
// without synchronisation; the objects it points to synchronise themselves.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <memory>

#include "engine/torrent_engine.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::commands {

struct AppState {
  std::shared_ptr<engine::TorrentEngine> engine;
  std::shared_ptr<settings::SettingsStore> settings;
};

// The settings the engine applies to its peers: at start-up and after every successful save.
inline engine::NetworkSettings network_settings(const settings::Settings& s) {
  return engine::NetworkSettings::from_kbps(s.download_limit_kbps, s.upload_limit_kbps, s.incoming_connections);
}

}  // namespace velmora::commands
