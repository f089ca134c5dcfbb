/*
 * Draws the window's own buttons as overlay children and keeps them in step with the desktop's
 * decoration layout. The constructor installs the style, places the buttons and then listens to
 * GtkSettings; each layout change rebuilds both side boxes through place() and afterwards reports
 * the new reserved widths. Boxes are found again by widget name, so the names set in side_box()
 * and searched for in place() must agree. Two signal handlers hold a raw pointer to the object,
 * and their ids record which are still connected, so that window and object may go in either
 * order.
 */
#include "shell/window_buttons.hpp"

#include <gtk/gtk.h>

#include "shell/gobject_ptr.hpp"

namespace velmora::shell {
namespace {

// The name is also the widget name, which the "#close" style of selector in add_style_once()
// matches; renaming one needs the other changed.
struct ButtonInfo {
  const char* name;
  const char* tooltip;
  void (*click)(GtkButton*, gpointer window);
};

// The entries are static, so the returned reference and its strings stay valid for the whole run.
const ButtonInfo& info(WindowButton b) {
  // gtk_window_close() sends a delete-event instead of destroying the window, so the window's
  // close handling can still choose to hide it.
  static const ButtonInfo close{"close", "Close", +[](GtkButton*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }};
  static const ButtonInfo minimize{"minimize", "Minimise",
                                   +[](GtkButton*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); }};
  static const ButtonInfo maximize{"maximize", "Maximise", +[](GtkButton*, gpointer w) {
                                     // The state is asked at each click, so the button also
                                     // restores a window that was maximised by other means.
                                     if (gtk_window_is_maximized(GTK_WINDOW(w))) gtk_window_unmaximize(GTK_WINDOW(w));
                                     else gtk_window_maximize(GTK_WINDOW(w));
                                   }};
  switch (b) {
    case WindowButton::close: return close;
    case WindowButton::minimize: return minimize;
    case WindowButton::maximize: break;
  }
  return maximize;
}

// One side's buttons in a box pinned to that edge; left to right whatever the text direction.
GtkWidget* side_box(const std::vector<WindowButton>& buttons, GtkWindow* window, bool right) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonSpacing);
  gtk_widget_set_name(box, right ? "window-buttons-right" : "window-buttons-left");
  // Start and end alignment and margins follow the box's own direction. Fixing it makes END mean
  // the right edge in right-to-left locales too.
  gtk_widget_set_direction(box, GTK_TEXT_DIR_LTR);
  gtk_widget_set_halign(box, right ? GTK_ALIGN_END : GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  if (right) gtk_widget_set_margin_end(box, kButtonMargin);
  else gtk_widget_set_margin_start(box, kButtonMargin);
  gtk_widget_set_margin_top(box, kButtonMargin);
  for (WindowButton b : buttons) {
    const ButtonInfo& i = info(b);
    GtkWidget* btn = gtk_button_new();
    gtk_widget_set_name(btn, i.name);
    gtk_widget_set_tooltip_text(btn, i.tooltip);
    // Clicking or tabbing must not take the keyboard focus away from the web view.
    gtk_widget_set_can_focus(btn, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(btn), "velmora-window-button");
    g_signal_connect(btn, "clicked", G_CALLBACK(i.click), window);
    gtk_box_pack_start(GTK_BOX(box), btn, FALSE, FALSE, 0);
  }
  return box;
}

void add_style_once() {
  // The provider applies to the whole screen, so a second call would only stack the same rules
  // again.
  static bool added = false;
  if (added) return;
  added = true;
  GObjectPtr<GtkCssProvider> owned_css(gtk_css_provider_new());
  GtkCssProvider* css = owned_css.get();
  gtk_css_provider_load_from_data(css,
                                  ".velmora-window-button { min-width: 12px; min-height: 12px; padding: 0; "
                                  "border-radius: 6px; border: none; box-shadow: none; background-image: none; }"
                                  "#close.velmora-window-button { background-color: #ff5f57; }"
                                  "#minimize.velmora-window-button { background-color: #febc2e; }"
                                  "#maximize.velmora-window-button { background-color: #28c840; }"
                                  ".velmora-window-button:hover { opacity: 0.8; }"
                                  ".velmora-window-button:backdrop { background-color: #c8c8c8; }",
                                  -1, nullptr);
  // The screen keeps its own reference, so the local one may go when this function returns.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

WindowButtons::WindowButtons(GtkOverlay* overlay, GtkWindow* window, std::function<void(ReservedSpace)> changed)
    : overlay_(overlay), window_(window), settings_(gtk_settings_get_default()), changed_(std::move(changed)) {
  // Connecting comes after the first place(), so the callback is not called during construction;
  // the first widths are available from space().
  add_style_once();
  place();
  notify_handler_ = g_signal_connect(settings_, "notify::gtk-decoration-layout",
                                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                                       auto* self = static_cast<WindowButtons*>(d);
                                       self->place();
                                       // Called after place(), which has just updated space_.
                                       if (self->changed_) self->changed_(self->space_);
                                     }),
                                     this);
  // The buttons go with the window; later layout changes have nothing left to move.
  destroy_handler_ = g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                        auto* self = static_cast<WindowButtons*>(d);
                                        // GtkSettings outlives the window, so its handler has to
                                        // be removed by hand. The zeroed ids tell the destructor
                                        // that nothing is left to disconnect, and the null overlay
                                        // turns place() into a no-op.
                                        g_signal_handler_disconnect(self->settings_, self->notify_handler_);
                                        self->notify_handler_ = 0;
                                        self->destroy_handler_ = 0;
                                        self->overlay_ = nullptr;
                                      }),
                                      this);
}

WindowButtons::~WindowButtons() {
  // If the window is still there, both handlers must go now, or they would call into a deleted
  // object. If it was destroyed first, the ids are 0 and window_ is not touched.
  if (notify_handler_) g_signal_handler_disconnect(settings_, notify_handler_);
  if (destroy_handler_) g_signal_handler_disconnect(window_, destroy_handler_);
}

void WindowButtons::place() {
  if (!overlay_) return;
  // Removes the boxes of the previous layout; on the first call there are none. The list is a
  // copy, so destroying children while walking it is fine, but the list itself must be freed.
  for (const char* name : {"window-buttons-left", "window-buttons-right"}) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
    for (GList* l = children; l; l = l->next)
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), name) == 0) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
  }
  gchar* raw = nullptr;
  // g_object_get() returns a newly allocated string, which GCharPtr frees. It can be null, hence
  // the fallback below.
  g_object_get(settings_, "gtk-decoration-layout", &raw, nullptr);
  GCharPtr text(raw);
  DecorationLayout layout = parse_decoration_layout(text ? text.get() : "");
  for (bool right : {false, true}) {
    const auto& buttons = right ? layout.right : layout.left;
    if (buttons.empty()) continue;
    GtkWidget* box = side_box(buttons, window_, right);
    gtk_overlay_add_overlay(overlay_, box);
    // Pass-through lets pointer input in the gaps between the buttons reach the web view.
    gtk_overlay_set_overlay_pass_through(overlay_, box, TRUE);
    // A box added after the window was shown would otherwise stay invisible.
    gtk_widget_show_all(box);
  }
  // Computed from the counts of both sides, also for a side without a box. One button left and two
  // right give reserved_width(1) and reserved_width(2).
  space_ = {reserved_width(layout.left.size()), reserved_width(layout.right.size())};
}

}  // namespace velmora::shell
