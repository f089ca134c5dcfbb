// The product's command line: links and files to open, and the options. One place reads it, for
// the first launch and for a second launch forwarded to the running instance alike.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace velmora::app {

struct CommandLine {
  // "--quit": the running instance ends cleanly (the session saved); nothing is started.
  bool quit = false;
  // Everything else, in order: magnet links and .torrent paths to open.
  std::vector<std::string> sources;
};

// Reads the arguments that follow the program path.
CommandLine parse_command_line(std::span<const std::string> args);

}  // namespace velmora::app
