// velmora-headless --data-dir DIR [--loopback-only] [SOURCE…]: the app's core without a window
// (see headless_host.hpp). --loopback-only turns DHT and local peer discovery off, for tests and
// benchmarks that must not reach beyond 127.0.0.1.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/engine_factory.hpp"
#include "headless_host.hpp"

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);  // as the app (src/main.cpp): fewer arenas, less free memory kept
  // Buffers of a whole listing (megabytes with thousands of torrents, made every few seconds) are
  // mapped and unmapped: glibc would otherwise raise its threshold after the first one and keep
  // each later one's pages in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  velmora::headless::HostOptions options;
  bool have_dir = false;
  bool loopback_only = false;
  std::string_view disk_io;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
      have_dir = true;
    } else if (a == "--loopback-only") {
      loopback_only = true;
    } else if (a.starts_with("--disk-io=")) {  // hidden: benchmarks compare libtorrent's disk back ends
      disk_io = a.substr(10);
    } else if (a.starts_with("--data-dir=")) {
      options.data_dir = std::string(a.substr(11));
      have_dir = true;
    } else {
      options.sources.emplace_back(a);
    }
  }
  if (!have_dir || options.data_dir.empty()) {
    std::cerr << "usage: velmora-headless --data-dir DIR [--loopback-only] [SOURCE...]" << std::endl;
    return 2;
  }
  options.make_engine =
      loopback_only ? velmora::app::loopback_engine_factory(disk_io) : velmora::app::session_engine_factory();
  std::ios::sync_with_stdio(false);
  // Answers are written from runtime threads under the writer's lock; a read must not flush
  // std::cout behind that lock's back.
  std::cin.tie(nullptr);
  int status = velmora::headless::run_host(options, std::cin, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);  // the engine's threads are still running: skip every destructor
}
