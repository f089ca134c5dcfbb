// The shell's parts as its files share them; internal to src/shell. Where each concept lives:
//   shell.cpp            the Shell itself, its ShellHandle and the command channel to the page
//   window.cpp           the main window: geometry, window state, closing and quitting
//   web_view.cpp         the web view: the velmora:// scheme, navigation policy, drops, fullscreen
//   single_instance.cpp  the single-instance lock and the channel that receives second launches
//   services.cpp         the table of platform services ("shell:NAME"), one file per family:
//                        services_window.cpp, services_clipboard.cpp, services_dialogs.cpp,
//                        services_desktop.cpp (with desktop.cpp) and media_open.cpp
//   desktop.cpp          desktop integration: notifications, start at login, showing files
// Everything here runs on the main thread, except run_on_main and send.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/ipc.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_buttons.hpp"

namespace velmora::shell {

inline constexpr int kWidth = 1040, kHeight = 720, kMinWidth = 760, kMinHeight = 560;

// Runs `fn` on the GTK main thread, always later from its loop (any thread). g_main_context_invoke
// would run it at once on the calling thread while no thread is iterating the loop, as during set-up.
void run_on_main(std::function<void()> fn);

// The web view's end of the channel; shared with callbacks, which hold it weakly.
struct Channel {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  bool fullscreen = false;
  // Where the window was when it was hidden, to show it there again.
  std::optional<std::pair<int, int>> hidden_at;
  // Snapshots wait here while the window is off screen; mapped and iconified say where it is.
  OffScreenHold hold;
  bool mapped = false, iconified = false;

  // Shows the window again if hidden, un-minimises it and gives it the focus.
  void present();
  // Hands one message (an answer or an event) to the page's dispatcher.
  void deliver(const std::string& message);
  // Hands one core event to the page, or holds it while the window is off screen (see OffScreenHold).
  void deliver_event(std::string_view event, std::string message);
  // Follows `mapped` and `iconified`; delivers the held snapshot once the window is on screen.
  void update_on_screen();
};

// Delivers `message` from any thread.
void send(const std::weak_ptr<Channel>& channel, std::string message);
// Delivers core event `event` (its whole message) from any thread, through the channel's hold.
void send_event(const std::weak_ptr<Channel>& channel, std::string_view event, std::string message);

// What the interface leaves blank for the window buttons: {"left": px, "right": px}.
nlohmann::ordered_json window_buttons_json(ReservedSpace space);

class Notifier;

struct Shell::Impl {
  ShellOptions options;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<ShellHandle> handle;
  CommandHandler commands;
  WebKitWebContext* context = nullptr;  // lives as long as the process
  GtkWidget* window = nullptr;          // owned by GTK's toplevel list until destroyed
  GtkWidget* view = nullptr;            // owned by the window
  bool shown = false;
  bool maximized = false;
  int width = kWidth, height = kHeight, x = 0, y = 0;
  bool have_position = false;
  guint save_source = 0, resize_source = 0;
  // last mouse press on the page, for shell:start_drag
  guint press_button = 0;
  gdouble press_x = 0, press_y = 0;
  guint32 press_time = 0;
  // files of the drag in progress, taken when it is dropped
  GdkDragContext* drop_context = nullptr;
  std::vector<std::string> drop_paths;
  SingleInstance instance;
  std::unique_ptr<WindowButtons> buttons;
  // closing the window: hide instead of ending when this says so
  std::function<bool()> keep_running;
  bool quitting = false;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) {
    channel->deliver(wire::event(event, payload));
  }
  // Answers request `id` of the page (from the main loop, later).
  void answer(int64_t id, Reply r) { send(channel, wire::answer(id, r)); }
  Responder responder(int64_t id) {
    return [this, id](Reply r) { answer(id, std::move(r)); };
  }

  // window.cpp
  void save_window_state();
  void schedule_save();
  void schedule_resized();
  void restore_geometry();
  void quit();
  void hide_to_background();
  void build_window();

  // web_view.cpp: the context, the view and their signals.
  void build_web_view();

  // shell.cpp: one message from the page.
  void handle_message(WebKitJavascriptResult* result);
};

}  // namespace velmora::shell
