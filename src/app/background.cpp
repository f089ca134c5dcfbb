/*
 * Answers a window close at once from the settings, and leaves the notice to a detached coroutine
 * on the runtime, which lists the torrents and notifies through the shell. The coroutine holds its
 * own shared pointers, so it does not need the BackgroundMode object to stay alive.
 */
#include "app/background.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::app {
namespace {

bool any_live(const std::vector<engine::TorrentSummary>& torrents) {
  for (const auto& t : torrents)
    if (t.stats.state == engine::TorrentState::Live) return true;
  return false;
}

boost::asio::awaitable<void> notice_if_live(std::shared_ptr<engine::TorrentEngine> engine,
                                            std::shared_ptr<ShellHandle> shell,
                                            std::shared_ptr<std::atomic<bool>> noticed) {
  auto listing = co_await engine->list();
  // Leaving here keeps the flag false, so a later close tries again.
  if (!listing || !any_live(*listing)) co_return;  // a failed listing is reported by the snapshot task
  // Overlapping closes can both get this far; the exchange lets just one of them notify.
  if (!noticed->exchange(true)) shell->notify(kBackgroundNoticeTitle, kBackgroundNoticeBody);
}

}  // namespace

BackgroundMode::BackgroundMode(std::shared_ptr<settings::SettingsStore> settings,
                               std::shared_ptr<engine::TorrentEngine> engine, std::shared_ptr<ShellHandle> shell,
                               boost::asio::any_io_executor runtime)
    : settings_(std::move(settings)), engine_(std::move(engine)), shell_(std::move(shell)), runtime_(std::move(runtime)) {}

bool BackgroundMode::window_closing() {
  if (!settings_->get().continue_in_background) return false;
  // Merely saves a listing once the notice was shown; the exchange decides.
  if (!noticed_->load()) {
    auto task = notice_if_live(engine_, shell_, noticed_);
    boost::asio::co_spawn(runtime_, std::move(task), boost::asio::detached);
  }
  return true;
}

}  // namespace velmora::app
