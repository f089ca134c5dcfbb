// Benchmark seeder: makes SIZE_MIB of content under DIR, starts opentracker on loopback, writes
// DIR/bench.torrent announcing to it, seeds it from a libtorrent session on 127.0.0.1, prints
// "ready PORT ANNOUNCE_URL INFO_HASH" and runs until its standard input closes (at most one hour). MODE "tcp" (the
// default) speaks TCP only; "utp" also speaks uTP, as libtorrent does with default settings. A line
// "connect 127.0.0.1:PORT" on its input makes it call that peer: transmission-daemon takes no
// loopback address from a tracker, so it is reached this way.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "swarm.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR SIZE_MIB [tcp|utp]\n", argv[0]);
    return 2;
  }
  const bool utp = argc == 4 && std::string(argv[3]) == "utp";
  std::filesystem::path dir = argv[1];
  uint64_t mib = std::strtoull(argv[2], nullptr, 10);
  velmora::test::make_content(dir / "content", {{"bench/data.bin", mib * 1048576}}, 42);
  auto pre = velmora::test::make_torrent(dir / "content" / "bench", {}, 1 << 20);
  velmora::test::OpenTracker tracker({pre.info_hash});
  auto t = velmora::test::make_torrent(dir / "content" / "bench", {tracker.announce_url()}, 1 << 20);
  std::ofstream(dir / "bench.torrent", std::ios::binary) << t.bytes;
  velmora::test::Seeder seeder(t, dir / "content", 0, utp);
  std::printf("ready %u %s %s\n", seeder.port(), tracker.announce_url().c_str(), t.info_hash.c_str());
  std::fflush(stdout);
  pollfd p{0, POLLIN, 0};
  char buf[256];
  std::string input;
  for (int i = 0; i < 3600; ++i) {
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    input.append(buf, size_t(n));
    for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      auto colon = line.rfind(':');
      if (!line.starts_with("connect ") || colon == std::string::npos) continue;
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(line.substr(8, colon - 8), ec);
      if (!ec) seeder.handle().connect_peer({address, uint16_t(std::atoi(line.c_str() + colon + 1))});
    }
  }
  return 0;
}
