// Writes a v1 .torrent of CONTENT (a file or a folder) announcing to TRACKER, made by libtorrent's
// create_torrent with its automatic piece size, or PIECE_BYTES when given; prints
// "INFO_HASH PIECE_BYTES".
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <libtorrent/torrent_info.hpp>

#include "swarm.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s CONTENT TRACKER OUT [PIECE_BYTES]\n", argv[0]);
    return 2;
  }
  const int piece = argc == 5 ? std::atoi(argv[4]) : 0;
  auto t = velmora::test::make_torrent(argv[1], {argv[2]}, piece);
  std::ofstream(argv[3], std::ios::binary) << t.bytes;
  lt::torrent_info ti(t.bytes, lt::from_span);
  std::printf("%s %d\n", t.info_hash.c_str(), ti.piece_length());
  return 0;
}
