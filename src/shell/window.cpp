// The main window: its widgets, its geometry restored from and saved to window-state.json,
// closing (hide or end) and quitting.
#include <algorithm>
#include <optional>

#include "core/identity.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/shell_impl.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The defaults stand in for sizes the file lacks. The position is optional so that "not saved"
// differs from a saved 0,0.
struct WindowState {
  int width = kWidth, height = kHeight;
  std::optional<std::pair<int, int>> position;
  bool maximized = false, fullscreen = false;
};

// Gives nullopt when the file cannot be read, is not JSON or holds something other than an object;
// restore_geometry() then uses the default size, centred. The parser is told not to throw and
// returns a discarded value, which is_object() rejects.
std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowState s;
  // A missing key or a value that is not an integer, such as 800.5, leaves the default in place.
  auto num = [&](const char* k, int& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int>();
  };
  num("width", s.width);
  num("height", s.height);
  // Half a position is useless, so x and y count only when both are integers.
  if (j.contains("x") && j.contains("y") && j["x"].is_number_integer() && j["y"].is_number_integer())
    s.position = {{j["x"].get<int>(), j["y"].get<int>()}};
  s.maximized = j.value("maximized", false);
  s.fullscreen = j.value("fullscreen", false);
  return s;
}

}  // namespace

void Shell::Impl::save_window_state() {
  // Nothing is written before run() has shown the window, so fields not yet filled from a real
  // window cannot overwrite the saved state.
  if (options.state_dir.empty() || !shown) return;
  ordered_json j;
  // Width and height are those of the normal window, since configure-event does not update them
  // while it is maximised or full screen. Leaving those states after a restart therefore gives
  // back a sensible size.
  j["width"] = width;
  j["height"] = height;
  if (have_position) {
    j["x"] = x;
    j["y"] = y;
  }
  j["maximized"] = maximized;
  j["fullscreen"] = channel->fullscreen;
  if (auto ok = fs::atomic_replace(options.state_dir / "window-state.json", j.dump(2)); !ok)
    log::warn("shell", "could not save the window state: " + ok.error().chain_text());
}

// Restarts a 400 ms timer on each call, so a burst of changes ends in one write. Calls at 0, 100
// and 200 ms save once, at about 600 ms.
void Shell::Impl::schedule_save() {
  if (save_source) g_source_remove(save_source);
  save_source = g_timeout_add(
      400,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<Impl*>(p);
        // The source goes away when this callback returns. Clearing its id first keeps
        // schedule_save() and run() from removing a source that no longer exists.
        self->save_source = 0;
        self->save_window_state();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Works like schedule_save() with a 100 ms delay. The size is read when the timer fires, so the
// page hears the settled size and not the steps in between.
void Shell::Impl::schedule_resized() {
  if (resize_source) g_source_remove(resize_source);
  resize_source = g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<Impl*>(p);
        self->resize_source = 0;
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(self->window), &w, &h);
        self->emit("shell://resized", {{"width", w}, {"height", h}, {"fullscreen", self->channel->fullscreen}});
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::Impl::restore_geometry() {
  GtkWindow* w = GTK_WINDOW(window);
  std::optional<WindowState> s;
  if (!options.state_dir.empty()) s = load_window_state(options.state_dir / "window-state.json");
  if (!s) {
    gtk_window_set_default_size(w, kWidth, kHeight);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  // For a point outside every monitor GDK returns one close to it, so a position saved on an
  // unplugged screen still yields a work area to test against.
  GdkMonitor* monitor = s->position ? gdk_display_get_monitor_at_point(display, s->position->first, s->position->second)
                                    : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  // Without a monitor this 32768-pixel square stands in, so the saved size is practically
  // unlimited.
  GdkRectangle area{0, 0, 1 << 15, 1 << 15};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  // std::clamp needs its upper bound to be no less than the lower one, hence the inner max for a
  // work area smaller than the minimum. With a 1920-pixel area above the minimum, a saved 5000
  // becomes 1920.
  int wdt = std::clamp(s->width, kMinWidth, std::max(kMinWidth, area.width));
  int hgt = std::clamp(s->height, kMinHeight, std::max(kMinHeight, area.height));
  gtk_window_set_default_size(w, wdt, hgt);
  // Set here as well because a window that starts maximised skips the size update in
  // configure-event, and the next save would lose the normal size.
  width = wdt;
  height = hgt;
  bool placed = false;
  if (s->position) {
    GdkRectangle r{s->position->first, s->position->second, wdt, hgt}, hit;
    // Any overlap with the work area is enough. On a 1920x1080 area at 0,0, an 800-pixel-wide
    // window at x 1900, y 100 is kept there, while one at x 3000 is centred.
    if (gdk_rectangle_intersect(&r, &area, &hit)) {
      gtk_window_move(w, r.x, r.y);
      x = r.x;
      y = r.y;
      have_position = placed = true;
    }
  }
  if (!placed) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Applied after the normal size and position, so the window has those to return to.
  if (s->maximized) gtk_window_maximize(w);
  if (s->fullscreen) gtk_window_fullscreen(w);
}

// The flag is set first, so that a close request no longer hides the window and a later run()
// returns at once. The state is saved directly because run() discards a pending save timer when
// the loop ends. The window may be null if it was never built or is already gone.
void Shell::Impl::quit() {
  quitting = true;
  save_window_state();
  if (window) gtk_widget_destroy(window);  // its destroy handler ends the main loop
}

void Shell::Impl::hide_to_background() {
  int px = 0, py = 0;
  // The position is read while the window is still mapped. Hiding then triggers the "unmap"
  // handler, which tells the channel.
  gtk_window_get_position(GTK_WINDOW(window), &px, &py);
  channel->hidden_at = {{px, py}};
  gtk_widget_hide(window);
}

// Needs s.view from build_web_view(). The geometry is restored before the window is shown and
// before the handlers below are connected.
void Shell::Impl::build_window() {
  Impl& s = *this;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(s.window);
  s.channel->window = w;
  gtk_window_set_title(w, identity::kProductName);
  gtk_window_set_icon_name(w, identity::kAppId);
  // A client-side-decorated window whose title bar is never shown: no visible title bar, but the
  // resize edges stay.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // Without this, the gtk_widget_show_all() in run() would show the title bar too.
  gtk_widget_set_no_show_all(titlebar, TRUE);
  gtk_window_set_titlebar(w, titlebar);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), s.view);
  gtk_widget_set_size_request(overlay, kMinWidth, kMinHeight);  // the inner minimum, frame added by GTK

  // This callback runs only for later layout changes, not for the first placement inside the
  // constructor.
  s.buttons = std::make_unique<WindowButtons>(GTK_OVERLAY(overlay), w, [&s](ReservedSpace space) {
    s.emit("shell://window-buttons", window_buttons_json(space));
  });
  gtk_container_add(GTK_CONTAINER(s.window), overlay);

  s.restore_geometry();

  g_signal_connect(s.window, "configure-event", G_CALLBACK(+[](GtkWidget* win, GdkEventConfigure*, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     // Maximised and full-screen sizes must not replace the normal one that
                     // save_window_state() writes.
                     if (!self->maximized && !self->channel->fullscreen) {
                       gtk_window_get_size(GTK_WINDOW(win), &self->width, &self->height);
                       GdkDisplay* display = gtk_widget_get_display(win);
                       // Wayland does not tell a client where its window is, so a position read
                       // there would be meaningless and is never marked as known.
                       bool wayland = std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
                       if (!wayland) {
                         gtk_window_get_position(GTK_WINDOW(win), &self->x, &self->y);
                         self->have_position = true;
                       }
                     }
                     self->schedule_save();
                     self->schedule_resized();
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     self->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                     self->channel->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                     self->channel->iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                     self->channel->update_on_screen();
                     // Other state changes, such as focus or minimising, alter nothing that is
                     // saved or reported as a resize.
                     if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
                       self->schedule_save();
                       self->schedule_resized();
                     }
                     return FALSE;
                   }),
                   &s);
  // Whether the window is on screen, for the snapshots held while it is not (Channel::hold).
  // WebKit itself marks the page hidden on the same two signs.
  // Hiding unmaps at once ("unmap"); the window manager's unmapping and mapping arrive as events.
  auto on_map_event = +[](GtkWidget*, GdkEvent* e, gpointer d) -> gboolean {
    auto* self = static_cast<Impl*>(d);
    // One handler serves both events, and the event type tells mapping from unmapping.
    self->channel->mapped = e->type == GDK_MAP;
    self->channel->update_on_screen();
    return FALSE;
  };
  g_signal_connect(s.window, "map-event", G_CALLBACK(on_map_event), &s);
  g_signal_connect(s.window, "unmap-event", G_CALLBACK(on_map_event), &s);
  g_signal_connect(s.window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->channel->mapped = false;
                     self->channel->update_on_screen();
                   }),
                   &s);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     self->save_window_state();
                     // FALSE lets GTK destroy the window, which ends the main loop. That happens
                     // when quitting, when no close handler is set or when the handler answers
                     // false; otherwise the window is hidden and TRUE stops the destruction.
                     if (self->quitting || !self->keep_running || !self->keep_running()) return FALSE;
                     self->hide_to_background();
                     return TRUE;
                   }),
                   &s);
  // Ctrl+Q ends the application, also when closing would only hide the window.
  GObjectPtr<GtkAccelGroup> accelerators(gtk_accel_group_new());
  gtk_accel_group_connect(accelerators.get(), GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                        gpointer d) -> gboolean {
                                           static_cast<Impl*>(d)->quit();
                                           // TRUE marks the key as handled.
                                           return TRUE;
                                         }),
                                         &s, nullptr));
  gtk_window_add_accel_group(w, accelerators.get());
  // Every way of ending the window comes through here: quit(), the page closing itself and a close
  // that is not turned into hiding. The pointers are cleared so that later code can test for null
  // instead of touching destroyed widgets.
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->channel->view = nullptr;
                     self->channel->window = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   &s);
}

void Shell::create_main_window() {
  // The view has to exist first, because build_window() adds it to the overlay.
  impl_->build_web_view();
  impl_->build_window();
}

// The handler is asked at each close request: true hides the window and keeps the application
// running, false ends it.
void Shell::set_close_handler(std::function<bool()> keep_running) { impl_->keep_running = std::move(keep_running); }

void Shell::quit() { impl_->quit(); }

int Shell::run() {
  Impl& s = *impl_;
  // quit() may have been called before the loop started, and gtk_main() would then have nothing
  // left to end it.
  if (s.quitting) return 0;
  if (!s.window) create_main_window();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(s.view), kEntryUrl);
  gtk_widget_show_all(s.window);
  // From here on save_window_state() really writes.
  s.shown = true;
  gtk_main();
  // Both timers hold a raw Impl pointer, and the resize one reads the window, which is null by
  // now. They must not fire if a main loop runs again.
  if (s.save_source) g_source_remove(s.save_source);
  if (s.resize_source) g_source_remove(s.resize_source);
  s.save_source = s.resize_source = 0;
  // Keep what was copied once we are gone (a clipboard manager takes it over when present).
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  return 0;
}

}  // namespace velmora::shell
