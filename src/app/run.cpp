#include "app/run.hpp"

#include <utility>

#include <algorithm>
#include <iostream>
#include <span>
#include <thread>
#include <vector>


#include "app/background.hpp"
#include "app/command_line.hpp"
#include "app/engine_factory.hpp"
#include "app/setup.hpp"
#include "commands/command_bridge.hpp"
#include "open_sources/intake.hpp"
#include "shell/shell.hpp"
#include "support/async.hpp"

namespace velmora::app {

int run(int argc, char** argv, RunOptions options) {
  auto fail_run = [](const Error& e) {
    std::cerr << "failed to run " << kProductName << ": " << e.chain_text() << std::endl;
    return 1;
  };
  const std::vector<std::string> argv_all(argv, argv + argc);
  const CommandLine line =
      parse_command_line(std::span<const std::string>(argv_all).subspan(argv_all.empty() ? 0 : 1));
  switch (line.action) {
    case CommandLine::Action::version:
      std::cout << version_text() << std::flush;
      return 0;
    case CommandLine::Action::help:
      std::cout << usage_text() << std::flush;
      return 0;
    case CommandLine::Action::usage_error:
      std::cerr << identity::kExecutable << ": " << line.error << "\n" << usage_text() << std::flush;
      return 2;
    case CommandLine::Action::run:
      break;
  }
  // Registered before any facility: second launches may arrive as soon as the instance is ours.
  auto open_sources = std::make_shared<open_sources::OpenSourceState>();

  // The window-state and single-instance files live in the data folder; the set-up step below
  // reports a data folder that cannot be named.
  auto data_dir = default_data_dir();
  // GTK takes no options from our command line: every argument was read above.
  std::string program = identity::kExecutable;
  char* gtk_argv_storage[] = {argc > 0 && argv[0] ? argv[0] : program.data(), nullptr};
  int gtk_argc = 1;
  char** gtk_argv = gtk_argv_storage;
  auto shell = shell::Shell::create(&gtk_argc, &gtk_argv, {.automation = options.automation,
                                                           .state_dir = data_dir ? *data_dir : std::filesystem::path()});
  if (!shell) return fail_run(shell.error());
  shell::Shell& window = **shell;
  auto handle = window.handle();

  // A second launch shows the window (it may be hidden in the background) and hands its sources to
  // the open-source intake; `--quit` ends this instance instead.
  auto primary = window.claim_single_instance(
      argv_all, [open_sources, handle, &window](std::vector<std::string> argv, std::optional<std::string> cwd) {
        const CommandLine forwarded =
            parse_command_line(std::span<const std::string>(argv).subspan(argv.empty() ? 0 : 1));
        if (forwarded.quit) {
          window.quit();
          return;
        }
        std::optional<std::filesystem::path> dir;
        if (cwd) dir = std::filesystem::path(*cwd);
        open_sources::from_forwarded_launch(*open_sources, *handle, argv, dir);
        handle->raise_main_window();
      });
  if (!primary) return fail_run(primary.error());
  if (!*primary) return 0;
  if (line.quit) return 0;  // nothing running to end
  window.create_main_window();

  // Never stopped: the process ends with _Exit below, past every thread.
  async::Runtime runtime;

  SetupInputs setup{.open_sources = open_sources,
                    .launch_args = line.sources,
                    .data_dir = std::nullopt,
                    .make_engine = options.loopback_only ? loopback_engine_factory() : session_engine_factory(),
                    .runtime = runtime.executor(),
                    .shell = handle,
                    .hold_data_dir = true};
  auto state = set_up(setup);
  if (!state) {
    std::cerr << setup_failure_text(state.error()) << std::endl;
    std::cerr.flush();
    std::_Exit(1);  // nothing may run or be written after a failed set-up
  }

  commands::CommandBridge bridge(commands::CommandState{*state, open_sources, handle}, runtime.executor());
  window.set_command_handler([&bridge](std::string_view cmd, const nlohmann::json& args, shell::Responder respond) {
    bridge.handle(cmd, args, std::move(respond));
  });
  BackgroundMode background((*state)->settings, (*state)->engine, handle, runtime.executor());
  window.set_close_handler([&background] { return background.window_closing(); });
  int status = window.run();
  // The session saves what changed since its last periodic save; nothing else runs at exit.
  (*state)->engine->close();
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

}  // namespace velmora::app
