// velmora-client: sources to open and a few options (app/command_line.hpp).
#include "app/run.hpp"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }
