#include "app/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/snapshot_task.hpp"
#include "commands/transfer_policy.hpp"
#include "open_sources/intake.hpp"
#include "remote/server.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"

namespace velmora::app {

Result<std::filesystem::path> default_data_dir() {
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x) / kAppId;
  if (const char* h = std::getenv("HOME"); h && *h == '/')
    return std::filesystem::path(h) / ".local" / "share" / kAppId;
  return fail("Could not find the application data folder");
}

namespace {

// The alternative limits' schedule turns them on and off by the clock: looked at every few
// seconds, and the rates applied when the answer changes (a save applies them itself). Ends
// with the engine.
void follow_alt_limits_schedule(const boost::asio::any_io_executor& runtime, std::shared_ptr<engine::TorrentEngine> engine,
                                std::shared_ptr<settings::SettingsStore> settings) {
  auto body = [](boost::asio::any_io_executor ex, std::weak_ptr<engine::TorrentEngine> weak,
                 std::shared_ptr<settings::SettingsStore> store) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(ex);
    std::optional<bool> in_force;
    for (;;) {
      const auto s = store->get();
      const bool now = settings::alt_limits_active(s, commands::local_minute_of_week());
      if (in_force && *in_force != now) {
        auto e = weak.lock();
        if (!e) co_return;
        log::info("app", now ? "alternative rate limits on" : "alternative rate limits off");
        if (auto ok = e->apply_network(commands::network_settings(s)); !ok)
          log::warn("app", "could not apply the rate limits: " + ok.error().chain_text());
      }
      in_force = now;
      timer.expires_after(std::chrono::seconds(5));
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || weak.expired()) co_return;
    }
  };
  boost::asio::co_spawn(runtime, body(runtime, engine, std::move(settings)), boost::asio::detached);
}


// Takes DATA_DIR/instance.lock for the life of the process (the descriptor is never closed; the
// kernel releases the lock when the process ends, however it ends).
Status hold(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error(errno).context("Could not open the data folder's lock"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return fail("Another instance of " + std::string(kProductName) + " is using the data folder " +
                  fs::lossy_utf8(data_dir.string()));
    return fail(system_error(err).context("Could not lock the data folder"));
  }
  return {};
}

}  // namespace

std::string setup_failure_text(const Error& e) {
  return "Failed to setup app: error encountered during setup hook: " + e.message;
}

Result<std::shared_ptr<const AppState>> set_up(const SetupInputs& in) {
  // Later opens arrive through the single-instance listener, which the caller subscribed; the
  // launch's own arguments and URLs are queued now, before the interface exists.
  if (in.open_sources) open_sources::from_startup(*in.open_sources, *in.shell, in.launch_args, in.launch_urls);

  std::filesystem::path data_dir;
  if (in.data_dir) {
    data_dir = *in.data_dir;
  } else {
    auto d = default_data_dir();
    if (!d) return fail(d.error());
    data_dir = std::move(*d);
  }
  if (auto s = fs::create_dirs(data_dir); !s) return fail(s.error());
  if (in.hold_data_dir)
    if (auto s = hold(data_dir); !s) return fail(s.error());

  auto store = settings::SettingsStore::load(data_dir / "settings.json");
  if (!store) return fail(store.error());
  std::shared_ptr<settings::SettingsStore> settings = std::move(*store);

  const settings::Settings current = settings->get();
  if (auto s = fs::create_dirs(current.download_location); !s) return fail(s.error());

  // The engine is built on the runtime while this (main) thread waits for it.
  Result<std::shared_ptr<engine::TorrentEngine>> built = fail("Could not start the torrent engine");
  try {
    auto make = in.make_engine;
    auto download = current.download_location;
    auto session = data_dir / "session";
    auto port = current.listening_port;
    auto network = network_settings(current);
    auto start = [make, download, session, port, network]() { return make(download, session, port, network); };
    built = boost::asio::co_spawn(in.runtime, std::move(start), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    return fail("Could not start the torrent engine", e.what());
  }
  if (!built) return fail(built.error());
  // The seeding goals and the queue follow the settings from now on, whoever saves them.
  (*built)->apply_seeding_goals(commands::seeding_goals(current));
  (*built)->apply_queue_limits(commands::queue_limits(current));
  settings->on_saved([engine = std::weak_ptr<engine::TorrentEngine>(*built)](const settings::Settings& s) {
    if (auto e = engine.lock()) {
      e->apply_seeding_goals(commands::seeding_goals(s));
      e->apply_queue_limits(commands::queue_limits(s));
    }
  });

  // The log file is opened once set-up has succeeded: a failed start writes nothing but its
  // message (on stderr), and leaves the data folder as it found it.
  if (auto s = log::open_file(data_dir / "logs" / (std::string(identity::kExecutable) + ".log")); !s)
    log::warn("app", "could not open the log file: " + s.error().chain_text());
  log::info("app", std::string(kProductName) + " " + kVersion + " started; data folder " +
                       fs::lossy_utf8(data_dir.string()) + ", downloads " + current.download_location +
                       ", first listening port " + std::to_string(current.listening_port));

  auto state = std::make_shared<const AppState>(AppState{*built, settings});
  if (in.start_snapshots) start_snapshot_task(in.runtime, in.shell, *built, settings);
  follow_alt_limits_schedule(in.runtime, *built, settings);

  // Remote control follows every save; the listener holds it for the life of the store. A server
  // that cannot listen is in the log, and the rest of the app runs on.
  auto remote = std::make_shared<remote::RemoteControl>(
      in.runtime, std::make_shared<remote::Methods>(*built, settings, data_dir));
  settings->on_saved([remote](const settings::Settings& s) { (void)remote->apply(s); });
  (void)remote->apply(current);
  return state;
}

}  // namespace velmora::app
