// The user's settings: one record kept in memory behind a reader-writer lock and mirrored in
// settings.json. The store validates on save only, writes the file atomically (temp file forced
// to disk, renamed over the target, folder synced) and swaps the in-memory copy only after the
// file is in place, so the file and the record always end equal.
//
// Thread safety: get() may be called from any number of threads at once; save() may be called
// from any thread, and saves are serialised (one whole save completes before the next begins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::settings {

enum class Appearance { System, Light, Dark };

// "system", "light", "dark".
std::string_view appearance_name(Appearance a);

// How peers are reached: directly, or through a SOCKS5 proxy. "none", "socks5".
enum class ProxyType { None, Socks5 };
std::string_view proxy_type_name(ProxyType t);

// The peer protocol's encryption: offered and accepted (libtorrent's default), required, or
// never used. "prefer", "require", "disable".
enum class Encryption { Prefer, Require, Disable };
std::string_view encryption_name(Encryption e);

// The user's Downloads folder (XDG user dir DOWNLOAD); without one, "Downloads" in the home
// folder (not created here); "/tmp" only when the home is not a writable folder.
std::string default_download_folder();

struct Settings {
  std::string download_location;
  bool ask_where_to_save = true;
  bool launch_at_login = false;
  bool continue_in_background = true;
  bool completion_notifications = true;
  bool default_client_prompt_dismissed = false;
  bool confirm_remove = true;
  bool confirm_delete_files = true;
  uint64_t download_limit_kbps = 0;
  uint64_t upload_limit_kbps = 0;
  uint16_t listening_port = 4240;
  bool incoming_connections = true;
  Appearance appearance = Appearance::System;

  // Remote control (the remote protocol server); off by default, loopback only by default.
  bool remote_enabled = false;
  std::string remote_bind_address = "127.0.0.1";
  uint16_t remote_port = 9091;
  std::string remote_username;
  // "remotePasswordHash" in the file (settings/password.hpp); empty: no password. Never sent to
  // the window and never logged.
  std::string remote_password_hash;
  // A new password asked for by a save ("remotePassword"): hashed by the store, never kept or
  // written. nullopt keeps the stored hash; "" removes it.
  std::optional<std::string> remote_password;
  // Host names the server answers besides the loopback names and the bind address.
  std::vector<std::string> remote_allowed_hosts;

  // The queue: how many torrents download and seed at once; 0: no limit.
  uint64_t max_active_downloads = 5;
  uint64_t max_active_seeds = 0;
  // Seeding goals: a torrent stops once its share ratio or its seeding time reaches them.
  std::optional<double> seed_ratio_limit;              // >= 0.1, two decimals
  std::optional<uint64_t> seed_time_limit_minutes;     // >= 1
  // The alternative (slow-mode) rate limits, on by hand or by the schedule; 0: unlimited.
  uint64_t alt_download_limit_kbps = 0;
  uint64_t alt_upload_limit_kbps = 0;
  bool alt_limits_enabled = false;
  struct Schedule {
    uint16_t from_minute = 0;  // minutes after midnight
    uint16_t to_minute = 0;
    std::vector<uint8_t> days;  // 0 = Sunday; sorted, unique
    bool operator==(const Schedule&) const = default;
  };
  std::optional<Schedule> alt_limits_schedule;
  // What new torrents start with.
  bool sequential_by_default = false;
  bool first_last_pieces_first_by_default = false;

  // Network: one interface for all peer, tracker and DHT traffic ("" = any), a SOCKS5 proxy,
  // encryption and port mapping.
  std::string network_interface;
  ProxyType proxy_type = ProxyType::None;
  std::string proxy_host;
  uint16_t proxy_port = 1080;
  std::string proxy_username;
  // Kept in plain text, since SOCKS5 sends it so, in a file only its owner may read; never sent to
  // the window and never logged. In a save, nullopt keeps the stored one and "" removes it; in
  // the store, nullopt means none.
  std::optional<std::string> proxy_password;
  bool proxy_peers = true;
  bool proxy_trackers = true;
  Encryption encryption = Encryption::Prefer;
  bool port_mapping = false;  // UPnP and NAT-PMP

  // The defaults; download_location is default_download_folder().
  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

// Reads a record from a parsed JSON value: an object with the twelve required keys
// (defaultClientPromptDismissed may be absent: false), strict types and ranges, unknown keys
// ignored. The remote-control, queue, seeding-goal, alternative-limit, new-torrent and network
// keys may be absent (older files): their defaults. Fails with a
// message naming the key ("missing field `listeningPort`").
Result<Settings> read_settings(const nlohmann::json& value);

// Parses settings.json text: JSON syntax (messages name line and column), duplicate keys
// ("duplicate field `appearance`"), then read_settings.
Result<Settings> parse_settings(std::string_view text);

// The record as a JSON object, keys in declaration order (the get_settings result). The password
// is not in it, nor its hash: "remotePasswordSet": true says that one is stored (absent: none).
// Nor is the proxy password: "proxyPasswordSet" says the same of it.
nlohmann::ordered_json to_json(const Settings& s);

// The exact bytes of settings.json: pretty-printed with two-space indentation, no final newline.
// The remote keys follow the others; "remotePasswordHash" only when a password is set; a plain
// remote password never. "proxyPassword" only when one is set.
std::string serialize_settings(const Settings& s);

// Whether the alternative limits are in force at `minute_of_week` (0 = Sunday 00:00, local time):
// switched on by hand, or inside the schedule. A schedule whose "to" is not after its "from"
// crosses midnight: it belongs to the day it starts on.
bool alt_limits_active(const Settings& s, unsigned minute_of_week);

// True for an IPv4 or IPv6 loopback address text ("127.0.0.1", "::1", any 127.x.y.z).
bool is_loopback_address(std::string_view address);

class SettingsStore {
 public:
  // Loads the store from `path`. A path whose metadata cannot be read gives the defaults (nothing
  // is written). A plain "remotePassword" in the file is replaced there by its hash at once.
  // Fails with "Could not read settings" (cause: the system's text) or
  // "Settings file is invalid" (cause: the reader's message).
  static Result<std::shared_ptr<SettingsStore>> load(std::filesystem::path path);

  // A copy of the current record.
  Settings get() const;

  // Replaces the whole record. The stored password hash is kept unless `s.remote_password` asks
  // for a new one (hashed here with a fresh salt; "" removes it); the hash in `s` is ignored.
  // The stored proxy password is kept unless `s.proxy_password` holds one ("" removes it). The
  // file is written readable by its owner only.
  // Fails, with file and record unchanged, with "Listening port must be between 1 and 65535",
  // "Download location must be absolute", "Remote control port must be between 1 and 65535",
  // "Remote control address must be an IP address", "Remote control needs a password when it
  // listens beyond this computer", "Network interface name is invalid", "Network interface NAME
  // was not found" (only when it changed: a VPN that is down keeps its choice), "Proxy port must
  // be between 1 and 65535", "Proxy host is required", "Proxy host is invalid", "Proxy host HOST
  // could not be resolved" (the resolver's text as cause; only when host or type changed), or
  // the system's text when the folder, the temporary file or
  // the rename fails. After a successful save every listener is called with the new record.
  Status save(Settings s);

  // Calls `listener` with the record after every later successful save, on the saving thread,
  // with no lock held. Listeners cannot be removed; they live as long as the store.
  void on_saved(std::function<void(const Settings&)> listener);

  const std::filesystem::path& path() const { return path_; }

  SettingsStore(std::filesystem::path path, Settings s) : path_(std::move(path)), current_(std::move(s)) {}

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex lock_;  // guards current_, held only for one copy or the swap
  Settings current_;
  std::mutex save_lock_;  // one writer at a time across a whole save
  std::mutex listeners_lock_;
  std::vector<std::function<void(const Settings&)>> listeners_;  // guarded by listeners_lock_
};

}  // namespace velmora::settings
