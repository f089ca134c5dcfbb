// velmora-client: every argument is a link or file to open, but the options read in
// app/command_line.hpp (--quit).
#include "app/run.hpp"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }
