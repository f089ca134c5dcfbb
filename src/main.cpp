// velmora-client: sources to open and the options read in app/command_line.hpp (--quit,
// --version, --help).
#include "app/run.hpp"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }
