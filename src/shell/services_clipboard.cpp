// The clipboard's services: text in and out of the desktop's clipboard.
#include "shell/services.hpp"

#include <array>

namespace velmora::shell {
namespace {

using nlohmann::ordered_json;

// Answers later: GTK calls back once the text has arrived, with null if there is none, so the
// responder is moved to the heap to outlive this call.
void clipboard_read(Shell::Impl&, const nlohmann::json&, Responder done) {
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer d) {
        // Takes the responder back, so it is freed once the answer is out.
        std::unique_ptr<Responder> done(static_cast<Responder*>(d));
        (*done)(text ? ordered_json(std::string(text)) : ordered_json(nullptr));
      },
      new Responder(std::move(done)));
}

void clipboard_write(Shell::Impl&, const nlohmann::json& args, Responder done) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) {
    done(std::unexpected(wire::Failure("invalid args `text` for command `shell:clipboard_write`: expected a string", ErrorCode::invalid_input)));
    return;
  }
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const auto& text = it->get_ref<const std::string&>();
  gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
  // Null targets stand for all formats, so a clipboard manager can keep the text after the
  // application ends.
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  done(ordered_json(nullptr));
}

constexpr std::array kServices{Service{"clipboard_read", clipboard_read}, Service{"clipboard_write", clipboard_write}};

}  // namespace

// The table is static, so the span stays valid while the program runs.
std::span<const Service> clipboard_services() { return kServices; }

}  // namespace velmora::shell
