#include "storage/settings/settings.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include <glib.h>

#include "storage/settings/password.hpp"
#include "support/fs.hpp"

namespace velmora::settings {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kAppearanceNames{"system", "light", "dark"};

std::string backquoted(std::string_view key) { return "`" + std::string(key) + "`"; }

Error invalid(std::string_view key, std::string_view expected) {
  return Error("invalid value for " + backquoted(key) + ": expected " + std::string(expected));
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the position that
// follows is what a user needs.
std::string strip_exception_id(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<bool> read_bool(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field " + backquoted(key));
  if (!it->is_boolean()) return fail(invalid(key, "a boolean"));
  return it->get<bool>();
}

Result<uint64_t> read_u64(const json& obj, std::string_view key, uint64_t max, std::string_view expected) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field " + backquoted(key));
  // Integers without sign are number_unsigned; negative ones number_integer; fractions and
  // anything beyond 64 bits number_float.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= max) return v;
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    uint64_t v = static_cast<uint64_t>(it->get<int64_t>());
    if (v <= max) return v;
  }
  return fail(invalid(key, expected));
}

// The remote-control keys: each may be absent (files of earlier versions), never of a wrong type.
Status read_remote(const json& v, Settings& s) {
  if (v.contains("remoteEnabled")) {
    auto r = read_bool(v, "remoteEnabled");
    if (!r) return fail(r.error());
    s.remote_enabled = *r;
  }
  if (v.contains("remotePort")) {
    auto r = read_u64(v, "remotePort", 65535, "an integer from 0 to 65535");
    if (!r) return fail(r.error());
    s.remote_port = static_cast<uint16_t>(*r);
  }
  struct TextField {
    std::string_view key;
    std::string Settings::* field;
  };
  static constexpr TextField kTexts[] = {
      {"remoteBindAddress", &Settings::remote_bind_address},
      {"remoteUsername", &Settings::remote_username},
      {"remotePasswordHash", &Settings::remote_password_hash},
  };
  for (const auto& t : kTexts) {
    auto it = v.find(t.key);
    if (it == v.end()) continue;
    if (!it->is_string()) return fail(invalid(t.key, "a string"));
    s.*t.field = it->get<std::string>();
  }
  if (!s.remote_password_hash.empty() && !is_password_hash(s.remote_password_hash))
    return fail(invalid("remotePasswordHash", "a password hash"));
  if (auto it = v.find("remotePassword"); it != v.end()) {
    if (!it->is_string()) return fail(invalid("remotePassword", "a string"));
    s.remote_password = it->get<std::string>();
  }
  if (auto it = v.find("remoteAllowedHosts"); it != v.end()) {
    if (!it->is_array()) return fail(invalid("remoteAllowedHosts", "a list of host names"));
    for (const auto& h : *it) {
      if (!h.is_string()) return fail(invalid("remoteAllowedHosts", "a list of host names"));
      s.remote_allowed_hosts.push_back(h.get<std::string>());
    }
  }
  return {};
}

nlohmann::ordered_json record_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["downloadLocation"] = s.download_location;
  j["askWhereToSave"] = s.ask_where_to_save;
  j["launchAtLogin"] = s.launch_at_login;
  j["continueInBackground"] = s.continue_in_background;
  j["completionNotifications"] = s.completion_notifications;
  j["defaultClientPromptDismissed"] = s.default_client_prompt_dismissed;
  j["confirmRemove"] = s.confirm_remove;
  j["confirmDeleteFiles"] = s.confirm_delete_files;
  j["downloadLimitKbps"] = s.download_limit_kbps;
  j["uploadLimitKbps"] = s.upload_limit_kbps;
  j["listeningPort"] = s.listening_port;
  j["incomingConnections"] = s.incoming_connections;
  j["appearance"] = appearance_name(s.appearance);
  j["remoteEnabled"] = s.remote_enabled;
  j["remoteBindAddress"] = s.remote_bind_address;
  j["remotePort"] = s.remote_port;
  j["remoteUsername"] = s.remote_username;
  j["remoteAllowedHosts"] = s.remote_allowed_hosts;
  return j;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string_view appearance_name(Appearance a) { return kAppearanceNames[static_cast<size_t>(a)]; }

std::string default_download_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && *downloads) return fs::lossy_utf8(downloads);
  // No Downloads entry (a fresh account, a minimal desktop): a folder in the home, created at
  // start like any download folder. /tmp, whose files go at reboot, only without a usable home.
  const char* home = g_get_home_dir();
  if (home && home[0] == '/') {
    struct stat st{};
    if (::stat(home, &st) == 0 && S_ISDIR(st.st_mode) && ::access(home, W_OK | X_OK) == 0) {
      std::string folder = home;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      return fs::lossy_utf8((folder == "/" ? "" : folder) + "/Downloads");
    }
  }
  return "/tmp";
}

Settings Settings::defaults() {
  Settings s;
  s.download_location = default_download_folder();
  return s;
}

Result<Settings> read_settings(const json& v) {
  if (!v.is_object()) return fail("invalid type: expected a settings object");
  Settings s;
  auto loc = v.find("downloadLocation");
  if (loc == v.end()) return fail("missing field `downloadLocation`");
  if (!loc->is_string()) return fail(invalid("downloadLocation", "a string"));
  s.download_location = loc->get<std::string>();

  struct BoolField {
    std::string_view key;
    bool Settings::* field;
  };
  static constexpr BoolField kBools[] = {
      {"askWhereToSave", &Settings::ask_where_to_save},
      {"launchAtLogin", &Settings::launch_at_login},
      {"continueInBackground", &Settings::continue_in_background},
      {"completionNotifications", &Settings::completion_notifications},
      {"defaultClientPromptDismissed", &Settings::default_client_prompt_dismissed},
      {"confirmRemove", &Settings::confirm_remove},
      {"confirmDeleteFiles", &Settings::confirm_delete_files},
  };
  for (const auto& b : kBools) {
    if (b.key == "defaultClientPromptDismissed" && !v.contains(b.key)) {
      s.*b.field = false;
      continue;
    }
    auto r = read_bool(v, b.key);
    if (!r) return fail(r.error());
    s.*b.field = *r;
  }
  constexpr std::string_view kLimit = "a non-negative integer that fits 64 bits";
  auto down = read_u64(v, "downloadLimitKbps", UINT64_MAX, kLimit);
  if (!down) return fail(down.error());
  auto up = read_u64(v, "uploadLimitKbps", UINT64_MAX, kLimit);
  if (!up) return fail(up.error());
  auto port = read_u64(v, "listeningPort", 65535, "an integer from 0 to 65535");
  if (!port) return fail(port.error());
  auto incoming = read_bool(v, "incomingConnections");
  if (!incoming) return fail(incoming.error());
  s.download_limit_kbps = *down;
  s.upload_limit_kbps = *up;
  s.listening_port = static_cast<uint16_t>(*port);
  s.incoming_connections = *incoming;

  auto app = v.find("appearance");
  if (app == v.end()) return fail("missing field `appearance`");
  bool matched = false;
  if (app->is_string()) {
    const auto& name = app->get_ref<const std::string&>();
    for (size_t i = 0; i < kAppearanceNames.size(); ++i) {
      if (name == kAppearanceNames[i]) {
        s.appearance = static_cast<Appearance>(i);
        matched = true;
      }
    }
  }
  if (!matched) return fail("invalid value for `appearance`: expected one of `system`, `light`, `dark`");
  if (auto r = read_remote(v, s); !r) return fail(r.error());
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  // Duplicate keys of the record object are refused; the callback sees each key as it is read.
  std::set<std::string> seen;
  std::string duplicate;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return fail(strip_exception_id(e.what()));
  }
  if (!duplicate.empty()) return fail("duplicate field " + backquoted(duplicate));
  return read_settings(v);
}

nlohmann::ordered_json to_json(const Settings& s) {
  auto j = record_json(s);
  // Only while one is set, so that without a password the window's record is the file's.
  if (!s.remote_password_hash.empty()) j["remotePasswordSet"] = true;
  return j;
}

std::string serialize_settings(const Settings& s) {
  std::string out;
  out.reserve(128);
  // nlohmann's pretty printer writes exactly this layout: brace lines, two-space indent,
  // "key": value, no final newline.
  auto j = record_json(s);
  if (!s.remote_password_hash.empty()) j["remotePasswordHash"] = s.remote_password_hash;
  out = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return out;
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::load(std::filesystem::path path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::make_shared<SettingsStore>(std::move(path), Settings::defaults());
  }
  auto bytes = fs::read_file(path);
  if (!bytes) return fail("Could not read settings", bytes.error().message);
  auto record = parse_settings(*bytes);
  if (!record) return fail("Settings file is invalid", record.error().chain_text());
  if (record->remote_password) {
    // A password typed into the file by hand: only its hash stays, on disk as in memory.
    record->remote_password_hash = record->remote_password->empty() ? "" : hash_password(*record->remote_password);
    record->remote_password.reset();
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    if (auto r = fs::atomic_replace(path, serialize_settings(*record), tmp); !r)
      return fail("Could not read settings", r.error().message);
  }
  return std::make_shared<SettingsStore>(std::move(path), std::move(*record));
}

Settings SettingsStore::get() const {
  std::shared_lock lock(lock_);
  return current_;
}

Status SettingsStore::save(Settings s) {
  if (s.listening_port == 0) return fail("Listening port must be between 1 and 65535");
  if (s.download_location.empty() || s.download_location.front() != '/') {
    return fail("Download location must be absolute");
  }
  if (s.remote_port == 0) return fail("Remote control port must be between 1 and 65535");
  {
    std::string text = s.remote_bind_address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 && ::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
      return fail("Remote control address must be an IP address");
  }
  std::unique_lock writer(save_lock_);
  if (s.remote_password) {
    s.remote_password_hash = s.remote_password->empty() ? "" : hash_password(*s.remote_password);
    s.remote_password.reset();
  } else {
    std::shared_lock lock(lock_);
    s.remote_password_hash = current_.remote_password_hash;
  }
  if (s.remote_enabled && s.remote_password_hash.empty() && !is_loopback_address(s.remote_bind_address))
    return fail("Remote control needs a password when it listens beyond this computer");
  auto parent = path_.parent_path();
  if (!parent.empty()) {
    if (auto r = fs::create_dirs(parent); !r) return r;
  }
  auto tmp = path_;
  tmp.replace_extension("json.tmp");
  if (auto r = fs::atomic_replace(path_, serialize_settings(s), tmp); !r) return r;
  {
    std::unique_lock lock(lock_);
    current_ = s;
  }
  writer.unlock();
  std::vector<std::function<void(const Settings&)>> listeners;
  {
    std::lock_guard l(listeners_lock_);
    listeners = listeners_;
  }
  for (const auto& f : listeners) f(s);
  return {};
}

void SettingsStore::on_saved(std::function<void(const Settings&)> listener) {
  std::lock_guard l(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

}  // namespace velmora::settings
