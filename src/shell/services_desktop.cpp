// The desktop's services: showing a file in the file manager and start at login (desktop.hpp).
#include "shell/services.hpp"

#include <array>

#include "shell/desktop.hpp"

namespace velmora::shell {
namespace {

using nlohmann::ordered_json;

// The Responder is moved into reveal(), which takes over the duty to answer, so it must not be
// called here afterwards.
void reveal_item(Shell::Impl&, const nlohmann::json& args, Responder done) {
  reveal(str_arg(args, "path"), std::move(done));
}
void enable_autostart(Shell::Impl&, const nlohmann::json&, Responder done) { done(autostart_enable()); }
void disable_autostart(Shell::Impl&, const nlohmann::json&, Responder done) { done(autostart_disable()); }
void autostart_is_enabled(Shell::Impl&, const nlohmann::json&, Responder done) {
  done(ordered_json(autostart_enabled()));
}

// The array has static storage, so the span handed out by desktop_services() stays valid for the
// whole run. Each handler must keep the common Service signature, even where it ignores the shell
// or the arguments.
constexpr std::array kServices{
    Service{"reveal", reveal_item},
    Service{"autostart_enable", enable_autostart},
    Service{"autostart_disable", disable_autostart},
    Service{"autostart_is_enabled", autostart_is_enabled},
};

}  // namespace

std::span<const Service> desktop_services() { return kServices; }

}  // namespace velmora::shell
