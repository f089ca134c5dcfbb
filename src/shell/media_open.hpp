// The shell's media services: handing a file being played to another application of the desktop.
//
//   shell:open_media_externally {url, path} -> null
//       Launches the desktop's default application for the file's media type. It gets the stream
//       address when it takes addresses (so it keeps streaming while the torrent downloads), else
//       the file's path. Errors: "Invalid stream address", "Invalid file path",
//       "No application is set to open <type> files", or the launcher's own reason.
//
// `url` must be an address of the core's stream server (http on 127.0.0.1 under /media/) and
// `path` an absolute path: nothing else from the page reaches the launcher. The application
// is started through GIO with the address or the file as one argument, never through a shell.
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velmora::shell {

// The error text for an address that is not one of the stream server's, or nullopt. Pure.
std::optional<std::string> check_stream_address(std::string_view url);

// Answers the media services; false when `name` (without "shell:") is not one of them.
bool handle_media_service(std::string_view name, const nlohmann::json& args, GtkWindow* window,
                          const Responder& done);

}  // namespace velmora::shell
