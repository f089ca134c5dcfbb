/*
 * Routes a "shell:" request to its handler. handle_service strips the prefix, searches the
 * families' tables in turn and gives the first match the arguments and a responder made for the
 * request's id, through which it answers now or later. str_arg and bool_arg treat a value of the
 * wrong type as missing, so a handler that must refuse one checks it itself, as page_log does with
 * its message.
 */
#include "shell/services.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/media_open.hpp"
#include "support/log.hpp"

namespace velmora::shell {
namespace {

void open_media_externally(Shell::Impl& s, const nlohmann::json& args, Responder done) {
  handle_media_service("open_media_externally", args, GTK_WINDOW(s.window), done);
}

constexpr std::array kMediaServices{Service{"open_media_externally", open_media_externally}};

// The page's warnings and errors (its console has no other way out of the web process).
constexpr std::size_t kMaxPageLogBytes = 4096;

void page_log(Shell::Impl&, const nlohmann::json& args, Responder done) {
  const std::string level = str_arg(args, "level");
  auto message = args.find("message");
  if (message == args.end() || !message->is_string()) {
    done(std::unexpected(wire::Failure("invalid args `message` for command `shell:log`: expected a string", ErrorCode::invalid_input)));
    return;
  }
  static constexpr std::array<std::pair<std::string_view, log::Level>, 3> kLevels{
      {{"info", log::Level::info}, {"warn", log::Level::warn}, {"error", log::Level::error}}};
  // Names must match exactly: "warning" or a missing level finds nothing and is refused.
  const auto lv = std::ranges::find(kLevels, level, [](const auto& l) { return l.first; });
  if (lv == kLevels.end()) {
    done(std::unexpected(wire::Failure("invalid args `level` for command `shell:log`: expected \"info\", \"warn\" or \"error\"", ErrorCode::invalid_input)));
    return;
  }
  std::string text = message->get<std::string>();
  if (text.size() > kMaxPageLogBytes) {
    // Cut on a character boundary, so that the line stays valid UTF-8.
    std::size_t cut = kMaxPageLogBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // If a three-byte character starts at byte 4095, cut has moved from 4096 back to 4095 and the
    // whole character goes. The ellipsis is added on top of the limit.
    text.resize(cut);
    text += "…";
  }
  log::write(lv->second, "interface", text);
  done(nlohmann::ordered_json(nullptr));
}

constexpr std::array kPageServices{Service{"log", page_log}};

}  // namespace

std::string str_arg(const nlohmann::json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The number 1 and the text "true" both give false.
bool bool_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

void handle_service(Shell::Impl& shell, const Request& r) {
  // 6 is the length of "shell:", so "shell:log" gives "log". substr throws on a command shorter
  // than that, so the caller must have seen the prefix already.
  const std::string_view name = std::string_view(r.cmd).substr(6);
  const std::array<std::span<const Service>, 6> families{window_services(),
                                                         clipboard_services(),
                                                         dialog_services(),
                                                         desktop_services(),
                                                         std::span<const Service>(kMediaServices),
                                                         std::span<const Service>(kPageServices)};
  for (auto family : families)
    for (const auto& service : family)
      if (service.name == name) {
        // The arguments belong to r, so a handler that answers later must copy what it still
        // needs. The return after it keeps the request from also getting the not-found answer.
        service.handle(shell, r.args, shell.responder(r.id));
        return;
      }
  shell.answer(r.id, std::unexpected(wire::Failure("Command " + r.cmd + " not found", ErrorCode::not_found)));
}

}  // namespace velmora::shell
