// The log: one line per event, for diagnosing a user's report ("it stopped downloading").
// Lines go to stderr and, once open_file() has been called, to a file (the app's is
// DATA_DIR/logs/velmora-client.log). The file is rotated when a line would take it past its cap:
// the current file becomes NAME.1 (replacing the previous one) and a new file starts, so the log
// never holds more than twice the cap.
//
// Line: "2026-12-16T01:02:03.456Z WARN  engine: tracker failed: torrent 3 (name): reason".
// Every function may be called from any thread; lines are written whole, one at a time. A failure
// to write the file is reported once on stderr and the file is then left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace velmora::log {

enum class Level { debug, info, warn, error };

// The default cap of the log file.
inline constexpr std::uintmax_t kDefaultMaxBytes = 4u << 20;

// Also writes every later line to `file` (appending; its folder is created). Fails with the
// system's text when the folder or the file cannot be made; lines then go to stderr only.
Status open_file(const std::filesystem::path& file, std::uintmax_t max_bytes = kDefaultMaxBytes);
// Stops writing the file (tests).
void close_file();

// Lines below `level` are dropped (default: info).
void set_level(Level level);

// Writes one line; `component` names the part of the program ("app", "engine", "media").
// Newlines inside `message` are written as "\n" so that one event stays one line.
void write(Level level, std::string_view component, std::string_view message);

inline void debug(std::string_view component, std::string_view message) { write(Level::debug, component, message); }
inline void info(std::string_view component, std::string_view message) { write(Level::info, component, message); }
inline void warn(std::string_view component, std::string_view message) { write(Level::warn, component, message); }
inline void error(std::string_view component, std::string_view message) { write(Level::error, component, message); }

// Inside a catch block: logs `context` with the exception being handled (its what(), or
// "unknown exception") at `level`.
void current_exception(std::string_view component, std::string_view context, Level level = Level::warn);

}  // namespace velmora::log
