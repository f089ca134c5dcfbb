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
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::settings {

enum class Appearance { System, Light, Dark };

// "system", "light", "dark".
std::string_view appearance_name(Appearance a);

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

  // The defaults; download_location is default_download_folder().
  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

// Reads a record from a parsed JSON value: an object with the twelve required keys
// (defaultClientPromptDismissed may be absent: false), strict types and ranges, unknown keys
// ignored. Fails with a message naming the key ("missing field `listeningPort`").
Result<Settings> read_settings(const nlohmann::json& value);

// Parses settings.json text: JSON syntax (messages name line and column), duplicate keys
// ("duplicate field `appearance`"), then read_settings.
Result<Settings> parse_settings(std::string_view text);

// The record as a JSON object, keys in declaration order (the get_settings result).
nlohmann::ordered_json to_json(const Settings& s);

// The exact bytes of settings.json: pretty-printed with two-space indentation, no final newline.
std::string serialize_settings(const Settings& s);

class SettingsStore {
 public:
  // Loads the store from `path`. A path whose metadata cannot be read gives the defaults (nothing
  // is written). Fails with "Could not read settings" (cause: the system's text) or
  // "Settings file is invalid" (cause: the reader's message).
  static Result<std::shared_ptr<SettingsStore>> load(std::filesystem::path path);

  // A copy of the current record.
  Settings get() const;

  // Replaces the whole record. Fails, with file and record unchanged, with
  // "Listening port must be between 1 and 65535", "Download location must be absolute", or the
  // system's text when the folder, the temporary file or the rename fails.
  Status save(Settings s);

  const std::filesystem::path& path() const { return path_; }

  SettingsStore(std::filesystem::path path, Settings s) : path_(std::move(path)), current_(std::move(s)) {}

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex lock_;  // guards current_, held only for one copy or the swap
  Settings current_;
  std::mutex save_lock_;  // one writer at a time across a whole save
};

}  // namespace velmora::settings
