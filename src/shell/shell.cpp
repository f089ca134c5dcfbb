#include "shell/shell.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "shell/media_open.hpp"
#include "shell/window_buttons.hpp"
#include "support/fs.hpp"
#include "core/identity.hpp"
#include "support/desktop_entry.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kWidth = 1040, kHeight = 720, kMinWidth = 760, kMinHeight = 560;

// Runs `fn` on the GTK main thread, always later from its loop. (g_main_context_invoke would run
// it at once on the calling thread while no thread is iterating the loop, as during set-up.)
void run_on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// What the interface leaves blank for the window buttons: {"left": px, "right": px}.
ordered_json window_buttons_json(ReservedSpace space) { return {{"left", space.left}, {"right", space.right}}; }

// The web view's end of the channel; shared with callbacks, which hold it weakly.
struct Channel {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  bool fullscreen = false;
  // Where the window was when it was hidden, to show it there again.
  std::optional<std::pair<int, int>> hidden_at;

  // Shows the window again if hidden, un-minimises it and gives it the focus.
  void present() {
    if (!window) return;
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) && hidden_at) gtk_window_move(window, hidden_at->first, hidden_at->second);
    gtk_window_present(window);
  }

  void deliver(const std::string& message) {
    if (!view) return;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "payload", "s", message.c_str());
    webkit_web_view_call_async_javascript_function(view, kDispatchBody.data(), kDispatchBody.size(),
                                                   g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }
};

// Sends from any thread.
void send(const std::weak_ptr<Channel>& channel, std::string message) {
  run_on_main([channel, message = std::move(message)] {
    if (auto c = channel.lock()) c->deliver(message);
  });
}

// libnotify, started on first use so that a missing session bus costs nothing until then.
class Notifier {
 public:
  void show(std::string_view title, std::string_view body) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      ready_ = notify_init(identity::kProductName);
      if (ready_) {
        GList* caps = notify_get_server_caps();
        for (GList* l = caps; l; l = l->next)
          if (std::strcmp(static_cast<const char*>(l->data), "body-markup") == 0) markup_ = true;
        g_list_free_full(caps, g_free);
      }
    }
    if (!ready_) return;
    std::string t(title), b(body);
    // Servers that understand markup would otherwise read "<" and "&" in torrent names as tags.
    gchar* text = markup_ ? g_markup_escape_text(b.c_str(), -1) : g_strdup(b.c_str());
    NotifyNotification* n = notify_notification_new(t.c_str(), text, nullptr);
    g_free(text);
    GError* err = nullptr;
    notify_notification_show(n, &err);  // no notification service: nothing to show, not a failure of ours
    g_clear_error(&err);
    g_object_unref(n);
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  bool ready_ = false;
  bool markup_ = false;
};

class GtkShellHandle final : public ShellHandle {
 public:
  GtkShellHandle(std::weak_ptr<Channel> c, std::shared_ptr<Notifier> n) : channel_(std::move(c)), notifier_(std::move(n)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    send(channel_, event_message(event, payload));  // serialised here, off the main thread
  }
  void notify(std::string_view title, std::string_view body) override { notifier_->show(title, body); }
  void raise_main_window() override {
    run_on_main([c = channel_] {
      if (auto ch = c.lock()) ch->present();
    });
  }

 private:
  std::weak_ptr<Channel> channel_;
  std::shared_ptr<Notifier> notifier_;
};

// ---- window state ------------------------------------------------------------------------------

struct WindowState {
  int width = kWidth, height = kHeight;
  std::optional<std::pair<int, int>> position;
  bool maximized = false, fullscreen = false;
};

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowState s;
  auto num = [&](const char* k, int& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int>();
  };
  num("width", s.width);
  num("height", s.height);
  if (j.contains("x") && j.contains("y") && j["x"].is_number_integer() && j["y"].is_number_integer())
    s.position = {{j["x"].get<int>(), j["y"].get<int>()}};
  s.maximized = j.value("maximized", false);
  s.fullscreen = j.value("fullscreen", false);
  return s;
}

// ---- single instance ---------------------------------------------------------------------------

std::filesystem::path instance_dir(const std::filesystem::path& fallback) {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    std::filesystem::path d = std::filesystem::path(r) / identity::kAppId;
    ::mkdir(d.c_str(), 0700);
    struct stat st{};
    // Only a private folder of ours: anyone else could impersonate the running instance.
    if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
      return d;
  }
  return fallback;
}

std::string pack_launch(const std::vector<std::string>& args) {
  std::string body;
  char* cwd = g_get_current_dir();
  body += cwd ? cwd : "";
  g_free(cwd);
  for (const auto& a : args) {
    body.push_back('\0');
    body += a;
  }
  return body;
}

constexpr size_t kMaxLaunchBytes = 1u << 20;

struct IncomingLaunch {
  GSocketConnection* conn;
  guint8 header[4];
  std::string body;
  SecondInstanceHandler* handler;
};

void finish_incoming(IncomingLaunch* in, bool ok) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(in->conn));
  if (ok) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t z = in->body.find('\0', start);
      parts.push_back(in->body.substr(start, z == std::string::npos ? std::string::npos : z - start));
      if (z == std::string::npos) break;
      start = z + 1;
    }
    std::optional<std::string> cwd;
    if (!parts.empty() && !parts[0].empty()) cwd = parts[0];
    std::vector<std::string> args(parts.begin() + 1, parts.end());
    g_output_stream_write_all(out, "ok", 2, nullptr, nullptr, nullptr);
    if (*in->handler) (*in->handler)(std::move(args), std::move(cwd));
  }
  g_io_stream_close(G_IO_STREAM(in->conn), nullptr, nullptr);
  g_object_unref(in->conn);
  delete in;
}

}  // namespace

// ---- the shell ---------------------------------------------------------------------------------

struct Shell::Impl {
  ShellOptions options;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<GtkShellHandle> handle;
  CommandHandler commands;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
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
  // single instance
  int lock_fd = -1;
  GSocketService* service = nullptr;
  std::filesystem::path socket_path;
  SecondInstanceHandler on_second;
  std::unique_ptr<WindowButtons> buttons;
  // closing the window: hide instead of ending when this says so
  std::function<bool()> keep_running;
  bool quitting = false;

  ~Impl() {
    if (service) {
      g_socket_service_stop(service);
      g_object_unref(service);
      ::unlink(socket_path.c_str());
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) { channel->deliver(event_message(event, payload)); }

  void answer(int64_t id, Reply r) {
    send(channel, r ? answer_ok(id, *r) : answer_error(id, r.error()));
  }

  void save_window_state() {
    if (options.state_dir.empty() || !shown) return;
    ordered_json j;
    j["width"] = width;
    j["height"] = height;
    if (have_position) {
      j["x"] = x;
      j["y"] = y;
    }
    j["maximized"] = maximized;
    j["fullscreen"] = channel->fullscreen;
    (void)fs::atomic_replace(options.state_dir / "window-state.json", j.dump(2));
  }
  void schedule_save() {
    if (save_source) g_source_remove(save_source);
    save_source = g_timeout_add(
        400,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          self->save_source = 0;
          self->save_window_state();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void schedule_resized() {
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

  void restore_geometry() {
    GtkWindow* w = GTK_WINDOW(window);
    std::optional<WindowState> s;
    if (!options.state_dir.empty()) s = load_window_state(options.state_dir / "window-state.json");
    if (!s) {
      gtk_window_set_default_size(w, kWidth, kHeight);
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = s->position ? gdk_display_get_monitor_at_point(display, s->position->first, s->position->second)
                                      : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 1 << 15, 1 << 15};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    int wdt = std::clamp(s->width, kMinWidth, std::max(kMinWidth, area.width));
    int hgt = std::clamp(s->height, kMinHeight, std::max(kMinHeight, area.height));
    gtk_window_set_default_size(w, wdt, hgt);
    width = wdt;
    height = hgt;
    bool placed = false;
    if (s->position) {
      GdkRectangle r{s->position->first, s->position->second, wdt, hgt}, hit;
      if (gdk_rectangle_intersect(&r, &area, &hit)) {
        gtk_window_move(w, r.x, r.y);
        x = r.x;
        y = r.y;
        have_position = placed = true;
      }
    }
    if (!placed) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (s->maximized) gtk_window_maximize(w);
    if (s->fullscreen) gtk_window_fullscreen(w);
  }

  void quit() {
    quitting = true;
    save_window_state();
    if (window) gtk_widget_destroy(window);  // its destroy handler ends the main loop
  }
  void hide_to_background() {
    int px = 0, py = 0;
    gtk_window_get_position(GTK_WINDOW(window), &px, &py);
    channel->hidden_at = {{px, py}};
    gtk_widget_hide(window);
  }

  void handle_message(WebKitJavascriptResult* result);
  void handle_service(const Request& r);
};

namespace {

// ---- the velmora:// scheme ---------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  gchar* decoded = g_uri_unescape_string(raw ? raw : "/", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const Asset* asset = find_asset(path);
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only our own document is ever shown; links to the web open in the user's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u.starts_with("velmora:") || u == "about:blank"))
    return FALSE;
  if ((u.starts_with("https://") || u.starts_with("http://")) && webkit_navigation_action_is_user_gesture(action))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

std::filesystem::path config_home() {
  return std::filesystem::path(g_get_user_config_dir());
}

std::filesystem::path autostart_file() {
  return config_home() / "autostart" / identity::kDesktopId;
}

Result<std::string> self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Could not find the application's executable", ec.message());
  return p.string();
}

Reply autostart_enable() {
  auto exe = self_exe();
  if (!exe) return std::unexpected(exe.error().chain_text());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(identity::kProductName) +
                      "\nExec=" + desktop_exec_quote(*exe) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  auto file = autostart_file();
  if (auto s = fs::create_dirs(file.parent_path()); !s)
    return std::unexpected(Error("Could not enable start at login", {s.error().message}).chain_text());
  if (auto s = fs::atomic_replace(file, entry); !s)
    return std::unexpected(Error("Could not enable start at login", {s.error().message}).chain_text());
  return ordered_json(nullptr);
}

Reply autostart_disable() {
  auto file = autostart_file();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error("Could not disable start at login", {system_error_text(errno)}).chain_text());
  return ordered_json(nullptr);
}

bool autostart_enabled() {
  GKeyFile* kf = g_key_file_new();
  bool on = g_key_file_load_from_file(kf, autostart_file().c_str(), G_KEY_FILE_NONE, nullptr) &&
            !g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", nullptr);
  g_key_file_free(kf);
  return on;
}

struct Pending {
  Shell::Impl* shell;
  int64_t id;
};

struct RevealCtx {
  Shell::Impl* shell;
  int64_t id;
  std::string path;
};

// Opens the containing folder (or the folder itself) with the default file manager.
void reveal_fallback(RevealCtx* c) {
  std::filesystem::path p(c->path);
  std::error_code ec;
  auto folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  GError* err = nullptr;
  bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (ok) c->shell->answer(c->id, ordered_json(nullptr));
  else c->shell->answer(c->id, std::unexpected("Could not show the item: " + error_text(err)));
  g_clear_error(&err);
  delete c;
}

// FileManager1.ShowItems selects the item in the user's file manager; without one, open the folder.
void reveal(Shell::Impl* shell, int64_t id, const std::string& path) {
  if (!g_path_is_absolute(path.c_str())) {
    shell->answer(id, std::unexpected("Path must be absolute"));
    return;
  }
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<RevealCtx*>(data);
        GDBusConnection* bus = g_bus_get_finish(res, nullptr);
        if (!bus) {
          reveal_fallback(c);
          return;
        }
        gchar* uri = g_filename_to_uri(c->path.c_str(), nullptr, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&b, "s", uri ? uri : "");
        g_free(uri);
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &b, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
            [](GObject* src, GAsyncResult* r, gpointer d) {
              auto* c = static_cast<RevealCtx*>(d);
              GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), r, nullptr);
              if (!v) {
                reveal_fallback(c);
                return;
              }
              g_variant_unref(v);
              c->shell->answer(c->id, ordered_json(nullptr));
              delete c;
            },
            c);
        g_object_unref(bus);
      },
      new RevealCtx{shell, id, path});
}

void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        gchar* lower = g_ascii_strdown(ext.c_str(), -1);
        gchar* upper = g_ascii_strup(ext.c_str(), -1);
        gtk_file_filter_add_pattern(filter, (std::string("*.") + lower).c_str());
        gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
        if (std::string_view(lower) == "torrent") gtk_file_filter_add_mime_type(filter, "application/x-bittorrent");
        g_free(lower);
        g_free(upper);
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string str_arg(const json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void Shell::Impl::handle_service(const Request& r) {
  const std::string_view name = std::string_view(r.cmd).substr(6);
  GtkWindow* w = GTK_WINDOW(window);
  const int64_t id = r.id;
  if (name == "start_drag") {
    if (press_button) gtk_window_begin_move_drag(w, int(press_button), int(press_x), int(press_y), press_time);
    answer(id, ordered_json(nullptr));
  } else if (name == "toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    answer(id, ordered_json(nullptr));
  } else if (name == "is_fullscreen") {
    answer(id, ordered_json(channel->fullscreen));
  } else if (name == "set_fullscreen") {
    auto it = r.args.find("fullscreen");
    if (it == r.args.end() || !it->is_boolean()) {
      answer(id, std::unexpected("invalid args `fullscreen` for command `shell:set_fullscreen`: expected a boolean"));
      return;
    }
    if (it->get<bool>()) gtk_window_fullscreen(w);
    else gtk_window_unfullscreen(w);
    answer(id, ordered_json(nullptr));
  } else if (name == "clipboard_read") {
    auto* p = new Pending{this, id};
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer d) {
          auto* p = static_cast<Pending*>(d);
          p->shell->answer(p->id, text ? ordered_json(std::string(text)) : ordered_json(nullptr));
          delete p;
        },
        p);
  } else if (name == "clipboard_write") {
    auto it = r.args.find("text");
    if (it == r.args.end() || !it->is_string()) {
      answer(id, std::unexpected("invalid args `text` for command `shell:clipboard_write`: expected a string"));
      return;
    }
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const auto& text = it->get_ref<const std::string&>();
    gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    answer(id, ordered_json(nullptr));
  } else if (name == "confirm") {
    GtkWidget* d = gtk_message_dialog_new(w, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          str_arg(r.args, "title").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", str_arg(r.args, "message").c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), str_arg(r.args, "cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), str_arg(r.args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       p->shell->answer(p->id, ordered_json(response == GTK_RESPONSE_OK));
                       delete p;
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     (new Pending{this, id}));
    gtk_widget_show(d);
  } else if (name == "open_dialog" || name == "save_dialog") {
    const bool save = name == "save_dialog";
    const bool directory = !save && bool_arg(r.args, "directory");
    const bool multiple = !save && bool_arg(r.args, "multiple");
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                       : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(str_arg(r.args, "title").c_str(), w, action,
                                                            save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!directory) add_filters(chooser, r.args.value("filters", json::array()));
    std::string def = str_arg(r.args, "defaultPath");
    if (!def.empty()) {
      std::error_code ec;
      std::filesystem::path p(def);
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, def.c_str());
      } else if (save) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::filesystem::exists(p, ec)) {
        gtk_file_chooser_set_filename(chooser, def.c_str());
      }
    }
    struct DialogCtx {
      Shell::Impl* shell;
      int64_t id;
      bool multiple;
    };
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* c = static_cast<DialogCtx*>(data);
                       ordered_json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         std::vector<std::string> paths;
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                         for (GSList* l = files; l; l = l->next) {
                           gchar* path = g_file_get_path(G_FILE(l->data));
                           if (path) paths.emplace_back(path);  // non-local files are skipped
                           g_free(path);
                         }
                         g_slist_free_full(files, g_object_unref);
                         if (c->multiple) result = paths;
                         else if (!paths.empty()) result = paths.front();
                       }
                       c->shell->answer(c->id, std::move(result));
                       delete c;
                       g_object_unref(d);
                     }),
                     (new DialogCtx{this, id, multiple}));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  } else if (name == "reveal") {
    reveal(this, id, str_arg(r.args, "path"));
  } else if (name == "window_buttons") {
    answer(id, window_buttons_json(buttons ? buttons->space() : ReservedSpace{}));
  } else if (name == "autostart_enable") {
    answer(id, autostart_enable());
  } else if (name == "autostart_disable") {
    answer(id, autostart_disable());
  } else if (name == "autostart_is_enabled") {
    answer(id, ordered_json(autostart_enabled()));
  } else if (!handle_media_service(name, r.args, w, [this, id](Reply reply) { answer(id, std::move(reply)); })) {
    answer(id, std::unexpected("Command " + r.cmd + " not found"));
  }
}

void Shell::Impl::handle_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto request = parse_request(text ? text : "");
  g_free(text);
  if (!request) return;  // without a usable id nothing can be answered
  if (request->cmd.starts_with("shell:")) {
    handle_service(*request);
    return;
  }
  if (!commands) {
    answer(request->id, std::unexpected("Command " + request->cmd + " not found"));
    return;
  }
  std::weak_ptr<Channel> ch = channel;
  const int64_t id = request->id;
  commands(request->cmd, request->args, [ch, id](Reply r) {
    send(ch, r ? answer_ok(id, *r) : answer_error(id, r.error()));
  });
}

std::string_view content_security_policy() {
  return "default-src 'self' velmora:; "
         "connect-src 'self' velmora: http://127.0.0.1:*; "
         "media-src 'self' blob: http://127.0.0.1:*; "
         "img-src 'self' velmora: data:; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:";
}

std::string desktop_exec_quote(std::string_view exe) { return desktop_entry::exec_quote(exe); }

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create(int* argc, char*** argv, ShellOptions options) {
  // WebKitGTK's DMA-BUF renderer shows an empty window on some GPUs and on machines without one;
  // the shared-memory path works everywhere. Set before any web process starts, unless the user
  // chose for themselves.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_set_prgname(identity::kExecutable);
  g_set_application_name(identity::kProductName);
  if (!gtk_init_check(argc, argv)) return fail("cannot open display");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->notifier = std::make_shared<Notifier>();
  impl->handle = std::make_shared<GtkShellHandle>(impl->channel, impl->notifier);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Result<bool> Shell::claim_single_instance(const std::vector<std::string>& argv, SecondInstanceHandler on_second) {
  Impl& s = *impl_;
  auto dir = instance_dir(s.options.state_dir);
  if (dir.empty()) return true;  // nowhere private to meet: run alone
  if (auto c = fs::create_dirs(dir); !c) return fail("Could not prepare the single-instance folder", c.error().message);
  auto lock_path = dir / "instance.lock";
  s.socket_path = dir / "instance.sock";
  s.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s.lock_fd < 0) return fail("Could not open the single-instance lock", system_error_text(errno));
  if (::flock(s.lock_fd, LOCK_EX | LOCK_NB) == 0) {
    s.on_second = std::move(on_second);
    ::unlink(s.socket_path.c_str());  // left behind by a process that was killed
    s.service = g_socket_service_new();
    GSocketAddress* addr = g_unix_socket_address_new(s.socket_path.c_str());
    GError* err = nullptr;
    bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(s.service), addr, G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
    g_object_unref(addr);
    if (!ok) {
      std::string text = error_text(err);
      g_clear_error(&err);
      return fail("Could not listen for second launches", text);
    }
    ::chmod(s.socket_path.c_str(), 0600);
    g_signal_connect(s.service, "incoming",
                     G_CALLBACK(+[](GSocketService*, GSocketConnection* conn, GObject*, gpointer data) -> gboolean {
                       auto* in = new IncomingLaunch();
                       in->conn = G_SOCKET_CONNECTION(g_object_ref(conn));
                       in->handler = &static_cast<Impl*>(data)->on_second;
                       GInputStream* is = g_io_stream_get_input_stream(G_IO_STREAM(conn));
                       g_input_stream_read_all_async(
                           is, in->header, 4, G_PRIORITY_DEFAULT, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer d) {
                             auto* in = static_cast<IncomingLaunch*>(d);
                             gsize n = 0;
                             if (!g_input_stream_read_all_finish(G_INPUT_STREAM(src), res, &n, nullptr) || n != 4) {
                               finish_incoming(in, false);
                               return;
                             }
                             size_t len = (size_t(in->header[0]) << 24) | (size_t(in->header[1]) << 16) |
                                          (size_t(in->header[2]) << 8) | size_t(in->header[3]);
                             if (len > kMaxLaunchBytes) {
                               finish_incoming(in, false);
                               return;
                             }
                             in->body.resize(len);
                             if (len == 0) {
                               finish_incoming(in, true);
                               return;
                             }
                             g_input_stream_read_all_async(
                                 G_INPUT_STREAM(src), in->body.data(), len, G_PRIORITY_DEFAULT, nullptr,
                                 [](GObject* s2, GAsyncResult* r2, gpointer d2) {
                                   auto* in = static_cast<IncomingLaunch*>(d2);
                                   gsize got = 0;
                                   bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(s2), r2, &got, nullptr) &&
                                             got == in->body.size();
                                   finish_incoming(in, ok);
                                 },
                                 in);
                           },
                           in);
                       return TRUE;
                     }),
                     &s);
    g_socket_service_start(s.service);
    return true;
  }
  // Another process is the primary: hand it this launch. It may sit between its lock and its
  // listen, so retry a bounded number of times.
  std::string body = pack_launch(argv);
  std::string frame = {char((body.size() >> 24) & 0xff), char((body.size() >> 16) & 0xff),
                       char((body.size() >> 8) & 0xff), char(body.size() & 0xff)};
  frame += body;
  std::string last_error = "no answer";
  for (int attempt = 0; attempt < 40; ++attempt) {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 5);
    GSocketAddress* addr = g_unix_socket_address_new(s.socket_path.c_str());
    GError* err = nullptr;
    GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, &err);
    g_object_unref(addr);
    g_object_unref(client);
    if (!conn) {
      last_error = error_text(err);
      g_clear_error(&err);
      g_usleep(50 * 1000);
      continue;
    }
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    char reply[2] = {};
    gsize got = 0;
    bool ok = g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, nullptr, &err) &&
              g_input_stream_read_all(in, reply, 2, &got, nullptr, &err) && got == 2 && reply[0] == 'o' &&
              reply[1] == 'k';
    if (!ok) last_error = err ? error_text(err) : "no answer";
    g_clear_error(&err);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    g_object_unref(conn);
    if (ok) return false;
    g_usleep(50 * 1000);
  }
  return fail("The running instance did not answer", last_error);
}

void Shell::create_main_window() {
  Impl& s = *impl_;
  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, "velmora", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmora");
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, identity::kExecutable);
                       webkit_application_info_set_version(info, identity::kMajor, identity::kMinor, identity::kPatch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return WEBKIT_WEB_VIEW(static_cast<Impl*>(d)->view);
                                        }),
                                        data);
                     }),
                     &s);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script(bootstrap_script());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(ucm, "velmora");
  g_signal_connect(ucm, "script-message-received::velmora",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                     static_cast<Impl*>(d)->handle_message(r);
                   }),
                   &s);

  s.view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", ucm,
                                   "is-controlled-by-automation", gboolean(s.options.automation), nullptr));
  g_object_unref(ucm);
  s.channel->view = WEBKIT_WEB_VIEW(s.view);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(s.view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult* hit, gpointer) -> gboolean {
                     // Keep the editing items (cut, copy, paste) in text fields; no reload or
                     // navigation menu anywhere else.
                     return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                   }),
                   nullptr);
  g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     if (self->window) gtk_widget_destroy(self->window);
                   }),
                   &s);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     self->press_button = e->button;
                     self->press_x = e->x_root;
                     self->press_y = e->y_root;
                     self->press_time = e->time;
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.view, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer d) -> gboolean {
                     gtk_window_fullscreen(GTK_WINDOW(static_cast<Impl*>(d)->window));
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.view, "leave-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer d) -> gboolean {
                     gtk_window_unfullscreen(GTK_WINDOW(static_cast<Impl*>(d)->window));
                     return FALSE;
                   }),
                   &s);
  // Files dropped from the desktop: WebKit asks for the data during the motion, before the drop.
  g_signal_connect(s.view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     gchar** uris = gtk_selection_data_get_uris(data);
                     if (!uris) return;
                     self->drop_context = ctx;
                     self->drop_paths.clear();
                     for (gchar** u = uris; *u; ++u) {
                       gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                       if (path) self->drop_paths.emplace_back(path);
                       g_free(path);
                     }
                     g_strfreev(uris);
                   }),
                   &s);
  g_signal_connect(s.view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     if (self->drop_context != ctx) {
                       self->drop_context = ctx;
                       self->drop_paths.clear();
                       self->emit("shell://drag-enter", json::object());
                     }
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer d) {
                     static_cast<Impl*>(d)->emit("shell://drag-leave", json::object());
                   }),
                   &s);
  g_signal_connect(s.view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     if (ctx == self->drop_context && !self->drop_paths.empty())
                       self->emit("shell://file-drop", {{"paths", self->drop_paths}});
                     self->drop_context = nullptr;
                     self->drop_paths.clear();
                     return FALSE;
                   }),
                   &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(s.window);
  s.channel->window = w;
  gtk_window_set_title(w, identity::kProductName);
  gtk_window_set_icon_name(w, identity::kAppId);
  // A client-side-decorated window whose title bar is never shown: no visible title bar, but the
  // resize edges stay.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(titlebar, TRUE);
  gtk_window_set_titlebar(w, titlebar);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), s.view);
  gtk_widget_set_size_request(overlay, kMinWidth, kMinHeight);  // the inner minimum, frame added by GTK

  s.buttons = std::make_unique<WindowButtons>(GTK_OVERLAY(overlay), w, [&s](ReservedSpace space) {
    s.emit("shell://window-buttons", window_buttons_json(space));
  });
  gtk_container_add(GTK_CONTAINER(s.window), overlay);

  s.restore_geometry();

  g_signal_connect(s.window, "configure-event", G_CALLBACK(+[](GtkWidget* win, GdkEventConfigure*, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     if (!self->maximized && !self->channel->fullscreen) {
                       gtk_window_get_size(GTK_WINDOW(win), &self->width, &self->height);
                       GdkDisplay* display = gtk_widget_get_display(win);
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
                     if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
                       self->schedule_save();
                       self->schedule_resized();
                     }
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     self->save_window_state();
                     if (self->quitting || !self->keep_running || !self->keep_running()) return FALSE;
                     self->hide_to_background();
                     return TRUE;
                   }),
                   &s);
  // Ctrl+Q ends the application, also when closing would only hide the window.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                        gpointer d) -> gboolean {
                                           static_cast<Impl*>(d)->quit();
                                           return TRUE;
                                         }),
                                         &s, nullptr));
  gtk_window_add_accel_group(w, accelerators);
  g_object_unref(accelerators);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     self->channel->view = nullptr;
                     self->channel->window = nullptr;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   &s);
}

void Shell::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }

std::shared_ptr<ShellHandle> Shell::handle() { return impl_->handle; }

void Shell::set_close_handler(std::function<bool()> keep_running) { impl_->keep_running = std::move(keep_running); }

void Shell::quit() { impl_->quit(); }

int Shell::run() {
  Impl& s = *impl_;
  if (s.quitting) return 0;
  if (!s.window) create_main_window();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(s.view), kEntryUrl);
  gtk_widget_show_all(s.window);
  s.shown = true;
  gtk_main();
  if (s.save_source) g_source_remove(s.save_source);
  if (s.resize_source) g_source_remove(s.resize_source);
  s.save_source = s.resize_source = 0;
  // Keep what was copied once we are gone (a clipboard manager takes it over when present).
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  return 0;
}

}  // namespace velmora::shell
