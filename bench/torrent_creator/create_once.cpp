// Creates one torrent like the command does and prints the summary; run.sh times it against
// other creators on the same file.
#include <cstdio>

#include "torrent_creator/torrent_creator.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE OUTPUT.torrent\n", argv[0]);
    return 2;
  }
  auto r = velmora::torrent_creator::create({argv[1], argv[2], {}});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().chain_text().c_str());
    return 1;
  }
  std::printf("%s %llu\n", r->info_hash.c_str(), static_cast<unsigned long long>(r->total_bytes));
  return 0;
}
