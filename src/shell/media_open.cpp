/*
 * Starts the desktop's default application on a file that is being played. The address and path
 * from the page are checked before GIO sees them, and the path's name then decides the
 * application. It gets the address if it takes URIs, else the local file. Each way out of
 * open_externally answers done once.
 */
#include "shell/media_open.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/gobject_ptr.hpp"

namespace velmora::shell {
namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";

// Leaves out "?", "#" and the space, among others, so an address with a query or fragment is
// refused.
bool path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.' || c == '%' || c == '~';
}

// A missing or non-string value becomes empty, which the checks on url and path then refuse.
std::string str_of(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::string gerror_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

void open_externally(const nlohmann::json& args, GtkWindow* window, const Responder& done) {
  const std::string url = str_of(args, "url");
  const std::string path = str_of(args, "path");
  if (auto bad = check_stream_address(url)) return done(std::unexpected(*bad));
  // c_str() stops at an embedded NUL, so GIO would get a shorter path than the one checked here.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return done(std::unexpected("Invalid file path"));

  // Goes by the name alone, with no data passed, so the file need not exist yet.
  GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));
  GCharPtr mime(g_content_type_get_mime_type(type.get()));
  std::string type_text = mime ? mime.get() : type.get();
  GObjectPtr<GAppInfo> owned_app(g_app_info_get_default_for_type(type.get(), FALSE));
  GAppInfo* app = owned_app.get();
  if (!app) return done(std::unexpected("No application is set to open " + type_text + " files"));

  GObjectPtr<GdkAppLaunchContext> owned_context(
      gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window))));
  GdkAppLaunchContext* context = owned_context.get();
  GError* err = nullptr;
  gboolean ok = FALSE;
  if (g_app_info_supports_uris(app)) {
    // A one-item list on the stack: the launch only reads it during the call, so there is nothing
    // to free.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    ok = g_app_info_launch_uris(app, &uris, G_APP_LAUNCH_CONTEXT(context), &err);
  } else {
    // Applications that only open files get the file as far as it has been downloaded.
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    if (g_file_query_exists(file.get(), nullptr)) {
      GList files{file.get(), nullptr, nullptr};
      ok = g_app_info_launch(app, &files, G_APP_LAUNCH_CONTEXT(context), &err);
    } else {
      // Leaves ok false and fills err, so this case is reported below like a failed launch.
      err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s takes no addresses and %s does not exist yet",
                        g_app_info_get_display_name(app), path.c_str());
    }
  }
  std::string name = g_app_info_get_display_name(app);
  if (!ok) {
    std::string reason = gerror_text(err);
    g_clear_error(&err);
    g_warning("open in %s failed: %s", name.c_str(), reason.c_str());
    return done(std::unexpected("Could not open " + name + ": " + reason));
  }
  done(nlohmann::ordered_json(nullptr));
}

}  // namespace

std::optional<std::string> check_stream_address(std::string_view url) {
  const std::string bad = "Invalid stream address";
  if (!url.starts_with(kPrefix)) return bad;
  url.remove_prefix(kPrefix.size());
  size_t digits = 0;
  unsigned long port = 0;
  // Reads at most six digits: enough to notice a number that is too long, too few to overflow
  // port.
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9' && digits < 6)
    port = port * 10 + static_cast<unsigned long>(url[digits++] - '0');
  // Counting digits is not enough: 70000 has five and is past the last port, 65535.
  if (digits == 0 || digits > 5 || port == 0 || port > 65535) return bad;
  url.remove_prefix(digits);
  // 7 is the length of "/media/", so the bare folder is refused, while "/media/3/a.mkv" goes on to
  // the character check.
  if (!url.starts_with("/media/") || url.size() == 7) return bad;
  for (char c : url)
    if (!path_char(c)) return bad;
  return std::nullopt;
}

// On false, done has not been called and the caller still has to answer.
bool handle_media_service(std::string_view name, const nlohmann::json& args, GtkWindow* window,
                          const Responder& done) {
  if (name == "open_media_externally") {
    open_externally(args, window, done);
    return true;
  }
  return false;
}

}  // namespace velmora::shell
