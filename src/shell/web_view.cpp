// The web view: the interface served on the velmora:// scheme with its content security policy,
// the navigation policy (only our document; web links open in the browser), the script channel,
// drops of files from the desktop and full screen from the page.
#include <string>

#include "core/identity.hpp"
#include "shell/assets.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/shell_impl.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;

// WebKit calls this for each velmora: request. The path is unescaped, stripped of leading slashes
// and looked up with find_asset(), so "/" gives index.html and "/a%20b.js" gives "a b.js". A name
// that is not found ends the request with a not-found error; otherwise the bytes go out with their
// type and the policy headers.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  GCharPtr decoded(g_uri_unescape_string(raw ? raw : "/", nullptr));
  // Unescaping returns null for a malformed escape. The path is then empty, and the request falls
  // through to index.html below.
  std::string path = decoded ? decoded.get() : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const Asset* asset = find_asset(path);
  if (!asset) {
    GErrorPtr e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  // The stream reads the asset's bytes in place: no copy is made and no free function is given, so
  // the bytes must stay valid until WebKit has finished reading.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> owned(webkit_uri_scheme_response_new(stream.get(), gint64(asset->bytes.size())));
  WebKitURISchemeResponse* response = owned.get();
  // The WebKit and libsoup calls need a terminated C string, hence the std::string copy that both
  // uses below share.
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers here, so they must not be freed or used
  // afterwards.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// Only our own document is ever shown; links to the web open in the user's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves the decision to WebKit's default handling. The cast below holds only
  // for these two types, since a response decision is a different class.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  // Only navigation inside the view may proceed. A request for a new window falls through and is
  // refused even for a velmora: address, so no second view is opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u.starts_with("velmora:") || u == "about:blank"))
    return FALSE;
  // The user gesture is required so that a script cannot open browser pages by itself. Other
  // schemes, and web addresses without a gesture, are simply dropped.
  if ((u.starts_with("https://") || u.starts_with("http://")) && webkit_navigation_action_is_user_gesture(action))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

// Builds the view from the inside out: context and scheme first, then the content manager with its
// script and channel, then the view, then its signals. It must run before build_window(), which
// puts the view into the window. Most callbacks get the raw Impl pointer, so Impl has to outlive
// the widgets.
void Shell::Impl::build_web_view() {
  Impl& s = *this;
  s.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(s.context, "velmora", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // As a secure scheme the page counts as a secure context, so it is not treated as insecure
  // content or denied features reserved for such contexts.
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
                       // An automation client asking for a view is handed the existing one instead
                       // of a new window. The view is read when the signal fires, because it has
                       // not been created yet when this handler is connected.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return WEBKIT_WEB_VIEW(static_cast<Impl*>(d)->view);
                                        }),
                                        data);
                     }),
                     &s);
  }

  GObjectPtr<WebKitUserContentManager> owned_ucm(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = owned_ucm.get();
  std::string script(bootstrap_script());
  // Injection at document start makes the bootstrap run before the page's own scripts, and
  // top-frame injection keeps it out of embedded frames. The null lists mean no address filter.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(ucm, "velmora");
  // The detail after "::" must match the handler name registered above, or the page's messages
  // never reach handle_message().
  g_signal_connect(ucm, "script-message-received::velmora",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                     static_cast<Impl*>(d)->handle_message(r);
                   }),
                   &s);

  // These three are construct-only properties, so the context, content manager and automation flag
  // must be ready now and cannot be changed on a finished view.
  s.view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", ucm,
                                   "is-controlled-by-automation", gboolean(s.options.automation), nullptr));
  s.channel->view = WEBKIT_WEB_VIEW(s.view);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(s.view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // Returning TRUE suppresses the menu, FALSE lets WebKit show it.
  g_signal_connect(s.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult* hit, gpointer) -> gboolean {
                     // Keep the editing items (cut, copy, paste) in text fields; no reload or
                     // navigation menu anywhere else.
                     return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                   }),
                   nullptr);
  // Raised when the page closes itself. Destroying the window directly bypasses its delete-event
  // handler, so keep_running is not asked and the window is not merely hidden.
  g_signal_connect(s.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     auto* self = static_cast<Impl*>(d);
                     if (self->window) gtk_widget_destroy(self->window);
                   }),
                   &s);
  // Remembers the latest press in screen coordinates (x_root, y_root), with its button and event
  // time. FALSE passes the event on, so the page still gets the click.
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     self->press_button = e->button;
                     self->press_x = e->x_root;
                     self->press_y = e->y_root;
                     self->press_time = e->time;
                     return FALSE;
                   }),
                   &s);
  // Only asks for the window change. The fullscreen flag is set later by the window-state-event
  // handler, once the state has really changed; FALSE lets WebKit continue its own full-screen
  // handling.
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
                     // Null means the data holds no URI list, as with dragged text, and the
                     // recorded paths are left alone.
                     if (!uris) return;
                     self->drop_context = ctx;
                     self->drop_paths.clear();
                     for (gchar** u = uris; *u; ++u) {
                       GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
                       if (path) self->drop_paths.emplace_back(path.get());
                     }
                     g_strfreev(uris);
                   }),
                   &s);
  g_signal_connect(s.view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     // Motion events repeat throughout a drag, so drag-enter is emitted only when
                     // the context differs from the remembered one. The old paths are cleared at
                     // the same time, so they cannot leak into a new drag.
                     if (self->drop_context != ctx) {
                       self->drop_context = ctx;
                       self->drop_paths.clear();
                       self->emit("shell://drag-enter", json::object());
                     }
                     return FALSE;
                   }),
                   &s);
  g_signal_connect(s.view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer d) {
                     // GTK also emits drag-leave just before drag-drop. The paths are therefore
                     // kept here, because the drop handler still needs them.
                     static_cast<Impl*>(d)->emit("shell://drag-leave", json::object());
                   }),
                   &s);
  g_signal_connect(s.view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer d) -> gboolean {
                     auto* self = static_cast<Impl*>(d);
                     // The drop is reported only if the paths were collected for this same drag
                     // and at least one was a file.
                     if (ctx == self->drop_context && !self->drop_paths.empty())
                       self->emit("shell://file-drop", {{"paths", self->drop_paths}});
                     // Forgetting the context lets the next drag announce itself, even if its
                     // context is allocated at the same address.
                     self->drop_context = nullptr;
                     self->drop_paths.clear();
                     return FALSE;
                   }),
                   &s);
}

}  // namespace velmora::shell
