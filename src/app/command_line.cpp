/*
 * Matches "--quit" exactly, at any position; another spelling, such as "--QUIT", becomes a source.
 */
#include "app/command_line.hpp"

namespace velmora::app {

CommandLine parse_command_line(std::span<const std::string> args) {
  CommandLine line;
  for (const auto& arg : args) {
    if (arg == "--quit") line.quit = true;
    else line.sources.push_back(arg);
  }
  return line;
}

}  // namespace velmora::app
