// The executable's command line: sources to open (magnet links, .torrent paths or file: URLs) and
// a few options. One place reads it, for the first launch and for a second launch forwarded to the
// running instance alike. Every argument that begins with "-" is an option, except after "--" and a lone
// "-"; an option the program does not know ends it with the usage (status 2) instead of being
// taken for a source. Pure: no GTK, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

struct CommandLine {
  enum class Action {
    run,      // open the window (or hand the sources to the running instance)
    version,  // print version_text() and exit 0
    help,     // print usage_text() and exit 0
    usage_error,  // print `error` and usage_text() on standard error and exit 2
  };
  Action action = Action::run;
  bool quit = false;                 // --quit: the running instance ends cleanly; nothing is started
  std::vector<std::string> sources;  // in the order given, options and "--" removed
  std::string error;                 // for usage_error: "unknown option '--x'"
};

// Reads the arguments after the program path. The first of --help, --version or an unknown option
// decides the action; otherwise the action is run.
CommandLine parse_command_line(std::span<const std::string> args);

// "Velmora Client 0.1.7\n".
std::string version_text();
// The usage: the sources the program takes and its options, one per line.
std::string usage_text();

}  // namespace velmora::app
