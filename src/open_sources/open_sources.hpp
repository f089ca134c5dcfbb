// Open-source intake: magnet links and `.torrent` paths that reach the app from outside
// (launch arguments, URLs the desktop opens with us, second launches) become items in one
// pending queue, OpenSourceState, which the interface drains with take_pending_open_sources.
//
// An item is either a magnet link (the input trimmed, otherwise as delivered) or the path of a
// file whose last extension is "torrent" in any letter case (invalid UTF-8 replaced by U+FFFD).
//
// Thread safety: OpenSourceState guards its queue with its own lock; every function here may be
// called from any thread. The lock is never held while an event is emitted or the window raised.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell_handle.hpp"

namespace velmora::open_sources {

// The event that tells the interface something is waiting; payload null.
inline constexpr std::string_view kOpenSourceAvailableEvent = "velmora://open-source-available";

// The pending queue: first in, first out, no two entries equal (byte comparison), no limit.
// Not persisted: what is pending when the process ends is lost.
class OpenSourceState {
 public:
  OpenSourceState() = default;
  OpenSourceState(const OpenSourceState&) = delete;
  OpenSourceState& operator=(const OpenSourceState&) = delete;

  // Appends each item that is not already pending, in order. Returns how many were appended.
  std::size_t add(std::span<const std::string> items);
  // Moves every pending item out, oldest first, leaving the queue empty.
  std::vector<std::string> take_all();

 private:
  std::mutex mu_;
  std::deque<std::string> pending_;  // guarded by mu_
};

// Returns the path as text when its last component has the extension "torrent" (any ASCII
// letter case; a lone leading dot is no extension), else nothing.
std::optional<std::string> torrent_path(std::string_view path);

// Turns one delivered text into an item: trims Unicode white space, then double quotes; a text
// whose second byte is ':' after an ASCII letter is a path as written; an absolute "magnet:" URL
// stays as trimmed; a "file:" URL without a host or with "localhost" becomes its decoded path;
// other URLs give nothing; anything else is a path, joined to `cwd` (or ".") when relative.
// Paths are then kept only if torrent_path accepts them. Never fails.
std::optional<std::string> normalize(std::string_view item, const std::optional<std::filesystem::path>& cwd);

// Normalises and queues `items`; if anything was added, emits kOpenSourceAvailableEvent once and
// asks the shell to bring the main window to the front. Never fails.
void enqueue(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> items,
             const std::optional<std::filesystem::path>& cwd);

// The command: every pending item as a JSON array of strings, oldest first; empties the queue.
nlohmann::json take_pending_open_sources(OpenSourceState& state);

}  // namespace velmora::open_sources
