/*
 * Talks to the desktop through libnotify, the autostart folder and D-Bus. Notifier starts
 * libnotify once and remembers whether the server reads markup. The three autostart functions work
 * on one desktop file, which is the sole record of the setting. reveal is a chain of callbacks: it
 * asks for the session bus, bus_ready calls the file manager and shown reads the reply, and a
 * failure at either step falls back to opening the folder. One RevealCtx travels along the chain
 * with the responder that is answered at its end.
 */
#include "shell/desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "core/identity.hpp"
#include "shell/gobject_ptr.hpp"
#include "support/fs.hpp"

namespace velmora::shell {

using nlohmann::ordered_json;

void Notifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  // Set before the attempt, so a failed start is not tried again: later calls find ready_ false
  // and return.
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
  // The views need not end in a NUL, which the C functions below rely on.
  std::string t(title), b(body);
  // Servers that understand markup would otherwise read "<" and "&" in torrent names as tags.
  GCharPtr text(markup_ ? g_markup_escape_text(b.c_str(), -1) : g_strdup(b.c_str()));
  GObjectPtr<NotifyNotification> n(notify_notification_new(t.c_str(), text.get(), nullptr));
  GError* err = nullptr;
  notify_notification_show(n.get(), &err);  // no notification service: nothing to show, not a failure of ours
  GErrorPtr dropped(err);
}

namespace {

std::filesystem::path autostart_file() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / identity::kDesktopId;
}

Result<std::string> self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Could not find the application's executable", ec.message());
  return p.string();
}

// Held by a raw pointer while GIO carries it as callback data; bus_ready and shown each put it
// back into a unique_ptr first, so that an early return still frees it.
struct RevealCtx {
  Responder done;
  std::string path;
};

// Opens the containing folder (or the folder itself) with the default file manager.
void reveal_fallback(std::unique_ptr<RevealCtx> c) {
  std::filesystem::path p(c->path);
  std::error_code ec;
  // A path that is missing or cannot be examined counts as no directory, so its parent is opened:
  // "/home/u/a.mkv" gives "/home/u".
  auto folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
  GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  GError* raw = nullptr;
  bool ok = uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw);
  GErrorPtr err(raw);
  if (ok) c->done(ordered_json(nullptr));
  else c->done(std::unexpected("Could not show the item: " + error_text(err.get())));
}

void shown(GObject* src, GAsyncResult* r, gpointer d) {
  std::unique_ptr<RevealCtx> c(static_cast<RevealCtx*>(d));
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), r, nullptr);
  if (!v) {
    reveal_fallback(std::move(c));
    return;
  }
  g_variant_unref(v);
  c->done(ordered_json(nullptr));
}

void bus_ready(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<RevealCtx> c(static_cast<RevealCtx*>(data));
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(res, nullptr));
  if (!bus) {
    reveal_fallback(std::move(c));
    return;
  }
  GCharPtr uri(g_filename_to_uri(c->path.c_str(), nullptr, nullptr));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&b, "s", uri ? uri.get() : "");
  // Waits at most 3000 ms; a timeout, like a missing file manager service, reaches shown as a null
  // result. release() hands the context over to shown, which frees it.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &b, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, shown, c.release());
}

}  // namespace

Reply autostart_enable() {
  auto exe = self_exe();
  if (!exe) return std::unexpected(exe.error().chain_text());
  // Has no Hidden key, so enabling also brings back an entry that had been switched off that way.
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
  // A file that is already gone is the wanted state, not a failure.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error("Could not disable start at login", {system_error_text(errno)}).chain_text());
  return ordered_json(nullptr);
}

bool autostart_enabled() {
  GKeyFile* kf = g_key_file_new();
  // A missing Hidden key reads as false, so the entry counts as on; a file that cannot be loaded
  // counts as off.
  bool on = g_key_file_load_from_file(kf, autostart_file().c_str(), G_KEY_FILE_NONE, nullptr) &&
            !g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", nullptr);
  g_key_file_free(kf);
  return on;
}

void reveal(const std::string& path, Responder done) {
  if (!g_path_is_absolute(path.c_str())) {
    done(std::unexpected("Path must be absolute"));
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, new RevealCtx{std::move(done), path});
}

}  // namespace velmora::shell
