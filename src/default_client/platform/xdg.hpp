// The default-client role over the XDG MIME application registry: the mimeapps.list files of
// the XDG config and data folders and the desktop entries of the data folders' "applications"
// subfolders, looked up in the order the freedesktop "Association between MIME types and
// applications" specification gives. We are default when the handler is our desktop id.
//
// Thread safety: keeps no state; reads the environment and the files on every call. Concurrent
// make_default calls in one process are not serialised (the commands run on the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "default_client/default_client.hpp"
#include "support/error.hpp"

namespace velmora::default_client::platform {

// The public type of BitTorrent metainfo files, and the type this application declares as its own.
inline constexpr std::string_view kPublicType = "application/x-bittorrent";
inline constexpr std::string_view kOwnType = "application/x-torrent";
// Our desktop-file id (the application identifier plus ".desktop").
inline constexpr std::string_view kDesktopId = identity::kDesktopId;

// The folders of the XDG Base Directory specification, and the current desktop names.
struct XdgDirs {
  std::filesystem::path config_home;
  std::vector<std::filesystem::path> config_dirs;
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> data_dirs;
  std::vector<std::string> desktops;  // XDG_CURRENT_DESKTOP, lower case, in order

  // From XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CURRENT_DESKTOP and
  // HOME, with the XDG base-directory defaults; relative entries are ignored.
  static XdgDirs from_environment();
};

// The desktop id of the default application for `type`: the first installed id of
// [Default Applications] across the mimeapps.list files in order; else the first installed,
// not removed id of [Added Associations]; else the first installed desktop entry whose MimeType
// lists the type and that no file removed. Nothing when there is none.
std::optional<std::string> handler_for(const XdgDirs& dirs, std::string_view type);
std::optional<std::string> handler_for(std::string_view type);

// handler_for the public type, else the own type; isDefault when that equals kDesktopId exactly.
DefaultClientStatus status(const XdgDirs& dirs);

// Makes kDesktopId the default for both types in $XDG_CONFIG_HOME/mimeapps.list (one atomic
// replace that keeps every other line), after writing a desktop entry that launches
// `executable` into $XDG_DATA_HOME/applications when no installed entry of ours exists.
// Fails with "Linux could not set Velmora as the default client (error -ERRNO)" when reading
// or writing fails, and "Linux did not accept the default-client change" when status()
// afterwards is not default (for example a desktop-specific mimeapps.list names another app).
Result<DefaultClientStatus> make_default(const XdgDirs& dirs, const std::filesystem::path& executable);

// The path of the running executable (/proc/self/exe). Fails with the system's text.
Result<std::filesystem::path> running_executable();

// The Exec value that runs `program` with the opened URLs: the program quoted by the desktop
// entry rules ("…" with \ " ` $ escaped, % doubled, then backslashes escaped for the key-file
// string) followed by " %U". Nothing when the path holds a character no entry can carry.
std::optional<std::string> exec_line(const std::filesystem::path& program);

}  // namespace velmora::default_client::platform
