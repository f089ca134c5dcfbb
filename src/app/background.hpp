// Running in the background: what closing the main window does. With `continueInBackground` on,
// the window only hides and the core, the transfers and the media server go on; the first time in
// a run that it hides while torrents are live, one notification says so. With it off, closing
// ends the application.
//
// Thread safety: window_closing() is called on the main thread; the notice is decided on the
// runtime. Any number of calls may overlap; the notice is shown at most once per run.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/identity.hpp"
#include "core/shell_handle.hpp"
#include "engine/torrent_engine.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::app {

inline constexpr const char* kBackgroundNoticeTitle = identity::kProductName;
inline constexpr const char* kBackgroundNoticeBody = "Velmora keeps downloading in the background.";

class BackgroundMode {
 public:
  BackgroundMode(std::shared_ptr<settings::SettingsStore> settings, std::shared_ptr<engine::TorrentEngine> engine,
                 std::shared_ptr<ShellHandle> shell, boost::asio::any_io_executor runtime);

  // The user closes the main window: true when it should only hide (the settings read now).
  bool window_closing();

 private:
  std::shared_ptr<settings::SettingsStore> settings_;
  std::shared_ptr<engine::TorrentEngine> engine_;
  std::shared_ptr<ShellHandle> shell_;
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<std::atomic<bool>> noticed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::app
