// The platform services the page reaches as "shell:NAME" requests, in one table of names and
// handlers (services.cpp). One file per family:
//   services_window.cpp     start_drag, toggle_maximize, is_fullscreen, set_fullscreen, window_buttons
//   services_clipboard.cpp  clipboard_read, clipboard_write
//   services_dialogs.cpp    confirm, open_dialog, save_dialog
//   services_desktop.cpp    reveal, autostart_enable, autostart_disable, autostart_is_enabled
//   media_open.cpp          open_media_externally
//   services.cpp            log (the page's warnings and errors, into the app's log)
// Each handler answers through `done` exactly once, now or later. Main thread only.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell_impl.hpp"

namespace velmora::shell {

struct Service {
  std::string_view name;  // without "shell:"
  void (*handle)(Shell::Impl& shell, const nlohmann::json& args, Responder done);
};

std::span<const Service> window_services();
std::span<const Service> clipboard_services();
std::span<const Service> dialog_services();
std::span<const Service> desktop_services();

// Answers `request` (a "shell:" command) through the table; an unknown name is answered
// "Command shell:NAME not found".
void handle_service(Shell::Impl& shell, const Request& request);

// Argument readers of the services: a string (else `fallback`), a boolean (else false).
std::string str_arg(const nlohmann::json& args, const char* key, std::string fallback = {});
bool bool_arg(const nlohmann::json& args, const char* key);

}  // namespace velmora::shell
