#include "shell/services.hpp"

#include <array>

#include "shell/media_open.hpp"

namespace velmora::shell {
namespace {

void open_media_externally(Shell::Impl& s, const nlohmann::json& args, Responder done) {
  handle_media_service("open_media_externally", args, GTK_WINDOW(s.window), done);
}

constexpr std::array kMediaServices{Service{"open_media_externally", open_media_externally}};

}  // namespace

std::string str_arg(const nlohmann::json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

void handle_service(Shell::Impl& shell, const Request& r) {
  const std::string_view name = std::string_view(r.cmd).substr(6);
  const std::array<std::span<const Service>, 5> families{window_services(), clipboard_services(), dialog_services(),
                                                         desktop_services(), std::span<const Service>(kMediaServices)};
  for (auto family : families)
    for (const auto& service : family)
      if (service.name == name) {
        service.handle(shell, r.args, shell.responder(r.id));
        return;
      }
  shell.answer(r.id, std::unexpected("Command " + r.cmd + " not found"));
}

}  // namespace velmora::shell
