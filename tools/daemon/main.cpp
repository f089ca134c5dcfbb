// velmora-daemon --data-dir DIR [--loopback-only]: the app's core without a window, for a home
// server or a seedbox, controlled through remote control (src/remote). It reads the data folder as
// the app does (settings.json, session/, logs/), holds it against the app and other daemons, and
// ends cleanly on SIGTERM or SIGINT: the engine saves what a restart needs, then the process exits
// 0. --loopback-only turns DHT and local peer discovery off, for tests.
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "app/engine_factory.hpp"
#include "app/setup.hpp"
#include "support/async.hpp"
#include "support/log.hpp"

namespace {

using namespace velmora;

// Nobody watches the window's events here; notifications go to the log.
class DaemonShell final : public ShellHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void emit_text(std::string_view, std::string) override {}
  void notify(std::string_view title, std::string_view body) override {
    log::info("daemon", std::string(title) + ": " + std::string(body));
  }
  void raise_main_window() override {}
};

constexpr std::string_view kUsage = "usage: velmora-daemon --data-dir DIR [--loopback-only]";

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);  // as the app (src/main.cpp)
  std::string data_dir;
  bool loopback_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a.starts_with("--data-dir=")) {
      data_dir = std::string(a.substr(11));
    } else if (a == "--loopback-only") {
      loopback_only = true;
    } else if (a == "--help") {
      std::cout << kUsage << std::endl;
      return 0;
    } else {
      std::cerr << kUsage << std::endl;
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::cerr << kUsage << std::endl;
    return 2;
  }

  // The signals are taken by sigwait below: blocked before any thread starts, so every thread
  // inherits the mask and none of them is interrupted by one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Never destroyed: the process ends with _Exit, past the engine's threads (as the app).
  auto& runtime = *new async::Runtime;
  app::SetupInputs setup{.open_sources = nullptr,
                         .data_dir = std::filesystem::path(data_dir),
                         .make_engine = loopback_only ? app::loopback_engine_factory() : app::session_engine_factory(),
                         .runtime = runtime.executor(),
                         .shell = std::make_shared<DaemonShell>(),
                         .start_snapshots = false,
                         .hold_data_dir = true};
  auto state = app::set_up(setup);
  if (!state) {
    std::cerr << "velmora-daemon: " << state.error().chain_text() << std::endl;
    std::_Exit(1);
  }
  log::info("daemon", "daemon running; stop it with SIGTERM");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log::info("daemon", std::string("daemon stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  (*state)->engine->close();
  log::info("daemon", "daemon stopped");
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}
