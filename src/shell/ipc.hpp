// The command channel between the interface document and the core.
//
// Contract with the document (the UI codes against exactly this):
//   Injected at document start, before any page script:
//     window.__VELMORA__.invoke(cmd, args, options?) -> Promise
//         resolves with the JSON result, rejects with the error text (a string); with options
//         {detailed: true}, rejects with {message, code} instead (wire/envelope.hpp's codes).
//     window.__VELMORA__.listen(event, handler) -> unlisten()
//         handler(payload) for every event of that name; unlisten() removes it.
//   Core commands: the bridge's names ("list_torrents", …). Platform services answered by the shell
//   itself, same invoke, names prefixed "shell:":
//     shell:start_drag {} · shell:toggle_maximize {} · shell:is_fullscreen {} -> boolean
//     shell:set_fullscreen {fullscreen} · shell:clipboard_read {} -> string|null
//     shell:clipboard_write {text} · shell:confirm {title, message, okLabel, cancelLabel} -> boolean
//     shell:open_dialog {title, directory, multiple, filters:[{name, extensions}], defaultPath}
//         -> string | string[] | null
//     shell:save_dialog {title, defaultPath, filters} -> string | null
//     shell:reveal {path} -> null
//     shell:open_media_externally {url, path} -> null (shell/media_open.hpp)
//     shell:autostart_enable {} · shell:autostart_disable {} · shell:autostart_is_enabled {} -> boolean
//     shell:window_buttons {} -> {left, right}: the blank widths (px) to keep at each side of the
//         title bar for the window buttons (0 where there are none)
//   Events: "velmora://snapshot", "velmora://engine-error", "velmora://open-source-available" and
//   "velmora://creation-progress" {outputPath, hashedBytes, totalBytes} from the core;
//   "shell://resized" {width, height, fullscreen},
//   "shell://file-drop" {paths}, "shell://drag-enter" {}, "shell://drag-leave" {},
//   "shell://window-buttons" {left, right} (the desktop's button layout changed) from the shell.
//
// Transport: JS -> core posts JSON.stringify({id, cmd, args}) to the WebKit script message handler
// "velmora"; core -> JS calls window.__VELMORA_DISPATCH__(JSON.parse(payload)) with the JSON text
// passed as a function argument, never spliced into script text. Messages to JS are the envelope's
// (wire/envelope.hpp): {"kind":"answer","id":N,"ok":V} / {"kind":"answer","id":N,"error":"text",
// "code":"name"} / {"kind":"event","event":"name","payload":V}.
//
// The functions here are pure (no GTK): callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/envelope.hpp"

namespace velmora::shell {

// The script injected at document start.
std::string_view bootstrap_script();
// The function body evaluated for every message to JS; its one argument is named `payload`.
inline constexpr std::string_view kDispatchBody =
    "if (window.__VELMORA_DISPATCH__) window.__VELMORA_DISPATCH__(JSON.parse(payload));";

using wire::kMaxRequestBytes;

// A request of the page: its id is always an integer.
struct Request {
  int64_t id;
  std::string cmd;
  nlohmann::json args;  // always an object
};

// Parses one posted message; nullopt when it is not {id: integer, cmd: string, args?: object}
// (the page's own script always sends those: without a usable id nothing can be answered).
std::optional<Request> parse_request(std::string_view text);

// The event that replaces the page's whole torrent list.
inline constexpr std::string_view kSnapshotEvent = "velmora://snapshot";

// Events on their way to a page whose window may be off screen (hidden to the background or
// minimised). While it is, snapshots are held, only the newest, since each one replaces the last
// and nobody would see the page render them; every other event passes. The held snapshot goes out
// as the window is shown again, so the page ends with the newest list. Starts off screen (the
// window is shown after the core starts). Not thread-safe: the main thread owns it.
class OffScreenHold {
 public:
  // The message to deliver now for `message` of `event`: the message itself, or nothing while a
  // snapshot is held.
  std::optional<std::string> offer(std::string_view event, std::string message);
  // The window went on or off screen; the held snapshot to deliver now that it is on screen.
  std::optional<std::string> set_on_screen(bool on_screen);
  bool on_screen() const { return on_screen_; }

 private:
  bool on_screen_ = false;
  std::optional<std::string> held_;
};

}  // namespace velmora::shell
