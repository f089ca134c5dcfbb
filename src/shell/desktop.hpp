// Desktop integration: notifications (libnotify), start at login (an XDG autostart entry) and
// showing a file in the user's file manager. The Notifier may be used from any thread; the rest
// runs on the main thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace velmora::shell {

// libnotify, started on first use so that a missing session bus costs nothing until then.
// Without a notification service nothing is shown, which is not an error of ours.
class Notifier {
 public:
  void show(std::string_view title, std::string_view body);

 private:
  std::mutex mu_;
  bool started_ = false;
  bool ready_ = false;
  bool markup_ = false;
};

// Start at login: $XDG_CONFIG_HOME/autostart/APP_ID.desktop naming this executable.
// enable fails with "Could not find the application's executable" or "Could not enable start at
// login" (each with its cause), disable with "Could not disable start at login"; both answer null.
Reply autostart_enable();
Reply autostart_disable();
// True when the entry exists and is not Hidden.
bool autostart_enabled();

// Selects `path` in the user's file manager (FileManager1.ShowItems over D-Bus), else opens its
// folder; answers null, "Path must be absolute" or "Could not show the item: REASON".
void reveal(const std::string& path, Responder done);

}  // namespace velmora::shell
