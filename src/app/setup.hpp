// The set-up step of start-up and what it needs: it queues the launch arguments, creates the application data folder, loads
// the settings store, creates the download folder, constructs the engine (waiting for it), builds
// AppState and starts the snapshot task. Shared by the window app and the headless host.
//
// Call set_up() once, on the main thread, before any command is handled. It blocks that thread
// while the engine is constructed on the runtime; the runtime must already be running.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commands/app_state.hpp"
#include "core/identity.hpp"
#include "core/shell_handle.hpp"
#include "engine/torrent_engine.hpp"
#include "open_sources/open_sources.hpp"
#include "support/error.hpp"

namespace velmora::app {

using commands::AppState;
using commands::network_settings;
using identity::kAppId;
using identity::kProductName;
using identity::kVersion;

// Constructs the engine from (download folder, session folder, listening port, rate limits and
// incoming connections); runs on the runtime.
using EngineFactory = std::function<engine::Task<std::shared_ptr<engine::TorrentEngine>>(
    std::string download_folder, std::filesystem::path session_folder, uint16_t port, engine::NetworkSettings network)>;

struct SetupInputs {
  // The queue registered before the facilities; launch arguments and URLs go into it first.
  std::shared_ptr<open_sources::OpenSourceState> open_sources;
  std::vector<std::string> launch_args;  // the process's arguments without the program path
  std::vector<std::string> launch_urls;  // URLs the desktop launched us with (none on Linux: they come as arguments)
  // The application data folder; empty means the platform's per-user data folder for kAppId.
  std::optional<std::filesystem::path> data_dir;
  EngineFactory make_engine;
  boost::asio::any_io_executor runtime;
  std::shared_ptr<ShellHandle> shell;
  // Starts the snapshot task; tests turn it off to drive the engine alone.
  bool start_snapshots = true;
  // Holds the data folder for this process (an exclusive lock on DATA_DIR/instance.lock, kept
  // until exit): the app and the daemon never run on one folder at once.
  bool hold_data_dir = false;
};

// $XDG_DATA_HOME/app.velmora.Client (else ~/.local/share/…). Fails with
// "Could not find the application data folder" when neither XDG_DATA_HOME nor HOME names one.
Result<std::filesystem::path> default_data_dir();

// Runs the set-up step. Fails with the first failing step's error: the data folder's
// (system text), "Another instance of PRODUCT is using the data folder DIR" (hold_data_dir),
// "Could not read settings" / "Settings file is invalid", the download folder's (system text) or
// the engine's. Nothing is written after a failing step. Once the engine runs, the remote-control
// server follows the settings (started when enabled, restarted on every save that changes it); a
// server that cannot listen is logged and does not fail the set-up.
Result<std::shared_ptr<const AppState>> set_up(const SetupInputs& in);

// "Failed to setup app: error encountered during setup hook: MESSAGE" (the causes are not shown).
std::string setup_failure_text(const Error& e);

}  // namespace velmora::app
