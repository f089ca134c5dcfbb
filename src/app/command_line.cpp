#include "app/command_line.hpp"

#include <algorithm>

#include "app/setup.hpp"

namespace velmora::app {
namespace {

struct Option {
  std::string_view name;   // the long form
  std::string_view alias;  // the short form, or empty
  void (*apply)(CommandLine&);
  std::string_view help;
};

// The options, in the order the usage lists them.
constexpr Option kOptions[] = {
    {"--quit", "", [](CommandLine& c) { c.quit = true; }, "end the running Velmora Client"},
    {"--version", "", [](CommandLine& c) { c.action = CommandLine::Action::version; }, "print the version and exit"},
    {"--help", "-h", [](CommandLine& c) { c.action = CommandLine::Action::help; }, "print this help and exit"},
};

const Option* find_option(std::string_view arg) {
  for (const auto& o : kOptions)
    if (arg == o.name || (!o.alias.empty() && arg == o.alias)) return &o;
  return nullptr;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args) {
  CommandLine c;
  bool options_end = false;
  for (const auto& arg : args) {
    if (options_end || arg == "-" || !arg.starts_with('-')) {
      c.sources.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    const Option* o = find_option(arg);
    if (!o) {
      c.action = CommandLine::Action::usage_error;
      c.error = "unknown option '" + arg + "'";
      return c;
    }
    o->apply(c);
    if (c.action != CommandLine::Action::run) return c;
  }
  return c;
}

std::string version_text() { return std::string(kProductName) + " " + kVersion + "\n"; }

std::string usage_text() {
  std::string u =
      "Usage: velmora-client [SOURCE...]\n"
      "       velmora-client --quit\n"
      "       velmora-client --version | --help\n"
      "\n"
      "Opens each SOURCE in Velmora Client, starting it when it is not running.\n"
      "A SOURCE is a magnet link, or a .torrent file given by its path or a file: URL.\n"
      "\n"
      "Options:\n";
  for (const auto& o : kOptions) {
    std::string names = o.alias.empty() ? "    " + std::string(o.name) : std::string(o.alias) + ", " + std::string(o.name);
    names.resize(std::max<size_t>(names.size() + 2, 18), ' ');
    u += "  " + names + std::string(o.help) + "\n";
  }
  u += "  --                every later argument is a SOURCE, even one that begins with \"-\"\n";
  return u;
}

}  // namespace velmora::app
