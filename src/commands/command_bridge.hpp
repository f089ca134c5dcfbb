// The command bridge: the one handler through which the interface reaches the core. It maps each
// command name onto one operation of its owner, reads the arguments strictly in table order and
// answers exactly once with a JSON result or an error text.
//
// Threads: call handle() on the thread that stands for the main thread (the GTK main thread in the
// app, the reading thread in the headless host). Synchronous commands and every rejection are
// answered on that thread before handle() returns; asynchronous commands start as tasks on the
// runtime and are answered from a runtime thread, in completion order. The bridge keeps no state
// of its own beyond its immutable references, so const methods may be called from any thread.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "commands/app_state.hpp"
#include "core/shell_handle.hpp"
#include "open_sources/open_sources.hpp"
#include "torrent_creator/torrent_creator.hpp"
#include "wire/envelope.hpp"

namespace velmora::commands {

// One answer: the JSON result, or the failure (the text the interface shows unchanged, and its
// code); the responder receives it exactly once.
using wire::Reply;
using wire::Responder;

// What the commands reach besides their arguments; every handle is set after start-up.
struct CommandState {
  std::shared_ptr<const AppState> app;
  std::shared_ptr<open_sources::OpenSourceState> open_sources;
  // Where progress events go ("velmora://creation-progress"); none are sent without it.
  std::shared_ptr<ShellHandle> shell;
  // The torrent creations running now, so that cancel_torrent_creation can stop one.
  std::shared_ptr<torrent_creator::RunningCreations> creations = torrent_creator::RunningCreations::make();
};

// The event that reports a running creation: {"outputPath", "hashedBytes", "totalBytes"}.
inline constexpr const char* kCreationProgressEvent = "velmora://creation-progress";

class CommandBridge {
 public:
  CommandBridge(CommandState state, boost::asio::any_io_executor runtime);

  // Handles one request. Unknown names (matched byte for byte) are answered with
  // "Command NAME not found" (code not_found); bad arguments with "invalid args `KEY` for command
  // `NAME`: REASON" (invalid_input); failed operations with their error's chain text and code.
  void handle(std::string_view name, const nlohmann::json& args, Responder respond) const;

  // Whether `name` is a command of the table.
  static bool knows(std::string_view name);
  // Every command name, in table order.
  static std::vector<std::string_view> names();

 private:
  CommandState state_;
  boost::asio::any_io_executor runtime_;
};

}  // namespace velmora::commands
