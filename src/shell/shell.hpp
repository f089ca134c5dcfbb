// The window shell over GTK 3 + WebKitGTK 4.1: the one main window with its web view showing the
// embedded interface on the "velmora://" scheme (with the content security policy as a response
// header), the command channel (ipc.hpp), and the desktop facilities: single instance, window
// state, dialogs, notifications, opener, start at login, and the platform services of the page.
//
// Threads: create the Shell and call its methods on the main thread, the one that runs the GTK
// main loop; the exceptions are the ShellHandle from handle() and the Responder given to the
// command handler, which may be used from any thread (they hop to the main thread).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell_handle.hpp"
#include "support/error.hpp"
#include "wire/envelope.hpp"

namespace velmora::shell {

// The answer to one request: JSON result or the failure (text and code). Call a Responder exactly
// once.
using wire::Reply;
using wire::Responder;
// Handles the core's commands (every name not prefixed "shell:"); called on the main thread.
using CommandHandler = std::function<void(std::string_view cmd, const nlohmann::json& args, Responder)>;
// Receives a second launch's full command line (program path first) and working directory.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::optional<std::string> cwd)>;

// The content security policy of the interface document.
std::string_view content_security_policy();
// The URL of the interface's entry document.
inline constexpr const char* kEntryUrl = "velmora://localhost/index.html";

struct ShellOptions {
  // Lets WebKitWebDriver drive the view (test-only builds).
  bool automation = false;
  // Folder of window-state.json; nothing is read or written when empty.
  std::filesystem::path state_dir;
};

class Shell {
 public:
  // Initialises GTK. Fails with "cannot open display" when there is none.
  static Result<std::unique_ptr<Shell>> create(int* argc, char*** argv, ShellOptions options);
  ~Shell();

  // Claims the single instance. Returns true when this process is the primary (second launches
  // then reach `on_second`); false after this launch was forwarded to the running one (exit 0).
  // Fails when the running instance cannot be reached.
  // `argv` is this process's full command line, forwarded when another process is the primary.
  Result<bool> claim_single_instance(const std::vector<std::string>& argv, SecondInstanceHandler on_second);

  // Creates the main window (not yet shown) with the remembered geometry or centred.
  void create_main_window();
  // Installs the handler of core commands; requests before this are answered with an error.
  void set_command_handler(CommandHandler handler);
  // The handle the core uses to emit events and show notifications.
  std::shared_ptr<ShellHandle> handle();
  // Decides what closing the main window does: true hides it and the application keeps running
  // (a second launch or raise_main_window shows it again where it was), false ends the
  // application. Asked on the main thread at every close; without a handler closing ends it.
  void set_close_handler(std::function<bool()> keep_running);
  // Ends the application as Ctrl+Q in the window does: the window state is saved and run()
  // returns (at once when called before it).
  void quit();
  // Shows the window, loads the interface and runs the main loop until the window closes.
  int run();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Exec line of the autostart entry for `exe` (quoted by the desktop entry rules).
std::string desktop_exec_quote(std::string_view exe);

}  // namespace velmora::shell
