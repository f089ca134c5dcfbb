// velmora-client: sources to open and the options read in app/command_line.hpp (--quit,
// --version, --help).
#include <malloc.h>

#include "app/run.hpp"

int main(int argc, char** argv) {
  // Two malloc arenas instead of eight per core: with thousands of torrents, each thread's arena
  // otherwise keeps its own free memory resident (about 16 MiB at 10,000 torrents).
  mallopt(M_ARENA_MAX, 2);
  // Listing-sized buffers (megabytes at thousands of torrents, every few seconds) are mapped and
  // unmapped, not kept in the heap once glibc's sliding threshold has grown past them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return velmora::app::run(argc, argv);
}
