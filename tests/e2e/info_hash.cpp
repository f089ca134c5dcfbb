// Prints the v1 info hash that libtorrent computes for a .torrent file, in lower-case hex.
// The end-to-end tests compare it with what the window shows.
#include <cstdio>
#include <sstream>

#include <libtorrent/torrent_info.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.torrent\n", argv[0]);
    return 2;
  }
  lt::error_code ec;
  lt::torrent_info ti(std::string(argv[1]), ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::ostringstream hex;
  hex << ti.info_hashes().v1;
  std::printf("%s\n", hex.str().c_str());
  return 0;
}
