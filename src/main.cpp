// velmora-client: every argument is a link or file to open; there are no options.
#include "app/run.hpp"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }
