// The one state object that commands reach: shared handles to the engine and the settings store.
// Declared here, with the commands that read it; built once by the set-up step (app/), never replaced or mutated afterwards, so any thread may read it
// without synchronisation; the objects it points to synchronise themselves.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <ctime>
#include <memory>

#include "engine/torrent_engine.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::commands {

struct AppState {
  std::shared_ptr<engine::TorrentEngine> engine;
  std::shared_ptr<settings::SettingsStore> settings;
};

// Minutes since Sunday 00:00, local time: where the alternative limits' schedule is read.
inline unsigned local_minute_of_week() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return unsigned(local.tm_wday * 24 * 60 + local.tm_hour * 60 + local.tm_min);
}

// The settings the engine applies to its peers: at start-up, after every successful save, and
// when the alternative limits' schedule turns them on or off. While those are in force they take
// the place of the global rate limits. The proxy password is the store's: take the record from
// the store after a save, since a window's record leaves it out.
inline engine::NetworkSettings network_settings(const settings::Settings& s, unsigned minute_of_week) {
  const bool alt = settings::alt_limits_active(s, minute_of_week);
  auto n = engine::NetworkSettings::from_kbps(alt ? s.alt_download_limit_kbps : s.download_limit_kbps,
                                              alt ? s.alt_upload_limit_kbps : s.upload_limit_kbps, s.incoming_connections);
  n.interface_name = s.network_interface;
  if (s.proxy_type == settings::ProxyType::Socks5) {
    n.proxy = engine::ProxySettings{.host = s.proxy_host,
                                    .port = s.proxy_port,
                                    .username = s.proxy_username,
                                    .password = s.proxy_password.value_or(""),
                                    .peers = s.proxy_peers,
                                    .trackers = s.proxy_trackers};
  }
  switch (s.encryption) {
    case settings::Encryption::Prefer: n.encryption = engine::EncryptionPolicy::Prefer; break;
    case settings::Encryption::Require: n.encryption = engine::EncryptionPolicy::Require; break;
    case settings::Encryption::Disable: n.encryption = engine::EncryptionPolicy::Disable; break;
  }
  n.port_mapping = s.port_mapping;
  return n;
}

inline engine::NetworkSettings network_settings(const settings::Settings& s) {
  return network_settings(s, local_minute_of_week());
}

}  // namespace velmora::commands
