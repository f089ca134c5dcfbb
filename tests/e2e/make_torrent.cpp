// Makes a hybrid torrent (v1 and v2, with padding files between the files, as libtorrent's
// creator does by default) of a file or folder, and prints its v1 info hash. The end-to-end
// tests use it for torrents as today's clients make them.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONTENT OUT.torrent\n", argv[0]);
    return 2;
  }
  const std::string content = argv[1];
  lt::file_storage fs;
  lt::add_files(fs, content, lt::create_flags_t{});
  if (fs.num_files() == 0) {
    std::fprintf(stderr, "%s: no files\n", content.c_str());
    return 1;
  }
  lt::create_torrent ct(fs, 16384);
  lt::error_code ec;
  const auto slash = content.find_last_of('/');
  lt::set_piece_hashes(ct, slash == std::string::npos ? "." : content.substr(0, slash), ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", content.c_str(), ec.message().c_str());
    return 1;
  }
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  std::ofstream(argv[2], std::ios::binary) << bytes;
  lt::torrent_info ti(bytes, lt::from_span);
  std::ostringstream hex;
  hex << ti.info_hashes().v1;
  std::printf("%s\n", hex.str().c_str());
  return 0;
}
