// The window's services: moving it from the page's own title bar, maximising, full screen and the
// space the window buttons take.
#include "shell/services.hpp"

#include <array>

namespace velmora::shell {
namespace {

using nlohmann::ordered_json;

// A zero press_button means no press is recorded, so no move starts, yet the request is still
// answered. The window manager takes over the drag and needs the button, position and time of the
// original press.
void start_drag(Shell::Impl& s, const nlohmann::json&, Responder done) {
  if (s.press_button)
    gtk_window_begin_move_drag(GTK_WINDOW(s.window), int(s.press_button), int(s.press_x), int(s.press_y),
                               s.press_time);
  done(ordered_json(nullptr));
}

// Asks GTK for the current state rather than using the shell's own `maximized` field. The window
// manager applies the change later, so the null answer means requested, not done.
void toggle_maximize(Shell::Impl& s, const nlohmann::json&, Responder done) {
  GtkWindow* w = GTK_WINDOW(s.window);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  done(ordered_json(nullptr));
}

void is_fullscreen(Shell::Impl& s, const nlohmann::json&, Responder done) { done(ordered_json(s.channel->fullscreen)); }

// A missing or non-boolean argument is answered with a failure before the window is touched; the
// early return keeps the Responder to one call.
void set_fullscreen(Shell::Impl& s, const nlohmann::json& args, Responder done) {
  auto it = args.find("fullscreen");
  if (it == args.end() || !it->is_boolean()) {
    done(std::unexpected(wire::Failure("invalid args `fullscreen` for command `shell:set_fullscreen`: expected a boolean", ErrorCode::invalid_input)));
    return;
  }
  if (it->get<bool>()) gtk_window_fullscreen(GTK_WINDOW(s.window));
  else gtk_window_unfullscreen(GTK_WINDOW(s.window));
  done(ordered_json(nullptr));
}

// Without a WindowButtons object a default ReservedSpace is reported, so the page still gets both
// "left" and "right".
void window_buttons(Shell::Impl& s, const nlohmann::json&, Responder done) {
  done(window_buttons_json(s.buttons ? s.buttons->space() : ReservedSpace{}));
}

constexpr std::array kServices{
    Service{"start_drag", start_drag},         Service{"toggle_maximize", toggle_maximize},
    Service{"is_fullscreen", is_fullscreen},   Service{"set_fullscreen", set_fullscreen},
    Service{"window_buttons", window_buttons},
};

}  // namespace

std::span<const Service> window_services() { return kServices; }

}  // namespace velmora::shell
