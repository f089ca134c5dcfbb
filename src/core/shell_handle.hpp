// What the core needs from the window shell. Three implementations: the GTK shell (product),
// the headless host (tools/headless) and a recording fake in tests.
// Every method may be called from any thread; implementations hop to their own thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // Sends the named event ("velmora://…") with its payload to every listener of the document.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The same with the payload already serialised as JSON text (ASCII, as the window receives
  // it), for large payloads built from cached pieces. By default parsed and passed to emit().
  virtual void emit_text(std::string_view event, std::string payload_json) {
    emit(event, nlohmann::ordered_json::parse(payload_json));
  }
  // Shows a desktop notification.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Shows, un-minimises and focuses the main window.
  virtual void raise_main_window() = 0;
};

}  // namespace velmora
