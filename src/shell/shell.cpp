/*
 * Carries messages between the page and the application. A page request enters through
 * handle_message(), which routes it to a platform service or to the installed command handler, and
 * its answer returns through send(). Answers and core events may come from any thread, so both are
 * queued with run_on_main() and reach the web view only on the main thread. Events also pass the
 * channel's hold, which can keep them back while the window is off screen. Queued work holds the
 * Channel weakly, so whatever arrives after its end is dropped.
 */
#include "shell/shell.hpp"

#include "core/identity.hpp"
#include "shell/desktop.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/services.hpp"
#include "shell/shell_impl.hpp"
#include "support/desktop_entry.hpp"

namespace velmora::shell {

using nlohmann::ordered_json;

// The function moves to the heap, and the destroy notifier frees it when the source goes away,
// whether or not it ran. Default priority puts it ahead of ordinary idle work, and calls queued at
// this same priority run in the order they were added.
void run_on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// The saved position is applied before the window is shown again, as a window manager may
// otherwise place it anew. A window that is already visible is not moved.
void Channel::present() {
  if (!window) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) && hidden_at) gtk_window_move(window, hidden_at->first, hidden_at->second);
  gtk_window_present(window);
}

// The message travels as the named argument "payload" and is never spliced into the script, so its
// quotes or line breaks cannot alter the code. Before the view exists the message is dropped.
void Channel::deliver(const std::string& message) {
  if (!view) return;
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  g_variant_dict_insert(&d, "payload", "s", message.c_str());
  webkit_web_view_call_async_javascript_function(view, kDispatchBody.data(), kDispatchBody.size(),
                                                 g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The hold returns the message when it may go out now, and nothing when it keeps it back.
void Channel::deliver_event(std::string_view event, std::string message) {
  if (auto now = hold.offer(event, std::move(message))) deliver(*now);
}

// Call after changing either flag. Only a real change reaches the hold: a window mapped while
// still iconified stays off screen, so nothing is released.
void Channel::update_on_screen() {
  const bool on_screen = mapped && !iconified;
  if (on_screen == hold.on_screen()) return;
  if (auto held = hold.set_on_screen(on_screen)) deliver(*held);
}

void send(const std::weak_ptr<Channel>& channel, std::string message) {
  run_on_main([channel, message = std::move(message)] {
    if (auto c = channel.lock()) c->deliver(message);
  });
}

// The event name is copied because the caller's string_view may be gone by the time the main loop
// runs this.
void send_event(const std::weak_ptr<Channel>& channel, std::string_view event, std::string message) {
  run_on_main([channel, event = std::string(event), message = std::move(message)]() mutable {
    if (auto c = channel.lock()) c->deliver_event(event, std::move(message));
  });
}

ordered_json window_buttons_json(ReservedSpace space) { return {{"left", space.left}, {"right", space.right}}; }

namespace {

// Keeps the channel only weakly, so a core that holds on to the handle does not prolong the
// channel's life; the notifier is shared and stays usable.
class GtkShellHandle final : public ShellHandle {
 public:
  GtkShellHandle(std::weak_ptr<Channel> c, std::shared_ptr<Notifier> n) : channel_(std::move(c)), notifier_(std::move(n)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    send_event(channel_, event, wire::event(event, payload));  // serialised here, off the main thread
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    send_event(channel_, event, wire::event_text(event, payload_json));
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

}  // namespace

void Shell::Impl::handle_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  auto request = parse_request(text ? text.get() : "");
  if (!request) return;  // without a usable id nothing can be answered
  if (request->cmd.starts_with("shell:")) {
    handle_service(*this, *request);
    return;
  }
  if (!commands) {
    answer(request->id, std::unexpected(wire::Failure("Command " + request->cmd + " not found", ErrorCode::not_found)));
    return;
  }
  // The callback captures the weak channel and the id, not the Impl, so a reply that comes after
  // the shell is destroyed finds no channel and is dropped.
  std::weak_ptr<Channel> ch = channel;
  const int64_t id = request->id;
  commands(request->cmd, request->args, [ch, id](Reply r) {
    send(ch, wire::answer(id, r));
  });
}

// Kinds of content without a directive of their own fall back to default-src. Scripts are among
// them, so inline scripts are refused while inline styles are allowed. Port "*" admits a local
// server on whatever port it has.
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
// Defined here because destroying the unique_ptr needs the complete Impl, which shell.hpp only
// declares.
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
  // Must come after the notifier is made, since the handle copies that pointer; the channel
  // already exists from Impl's own initialiser.
  impl->handle = std::make_shared<GtkShellHandle>(impl->channel, impl->notifier);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// The state folder serves as the fallback meeting place when there is no suitable runtime folder.
Result<bool> Shell::claim_single_instance(const std::vector<std::string>& argv, SecondInstanceHandler on_second) {
  return impl_->instance.claim(impl_->options.state_dir, argv, std::move(on_second));
}

void Shell::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }

std::shared_ptr<ShellHandle> Shell::handle() { return impl_->handle; }

}  // namespace velmora::shell
