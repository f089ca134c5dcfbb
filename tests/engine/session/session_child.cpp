// A session in its own process, for the kill-while-downloading test: opens the session folder,
// adds the .torrent once, and prints "progress BYTES STATE" lines until it is killed (or 120 s).
#include <cstdio>
#include <thread>

#include "session_harness.hpp"
#include "support/fs.hpp"

using namespace std::chrono_literals;
namespace sess = velmora::engine::session;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  velmora::test::Runtime rt;
  sess::SessionOptions o;
  o.session_folder = argv[1];
  o.output_folder = argv[2];
  o.first_port = uint16_t(std::stoi(argv[3]));
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  o.enable_utp = false;
  o.resume_save_interval = 1s;
  auto s = sess::Session::create(rt.executor(), o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().engine_text().c_str());
    return 1;
  }
  auto l = rt.run((*s)->list());
  if (l && l->empty()) {
    auto bytes = velmora::fs::read_file(argv[4]);
    if (!bytes) return 1;
    auto a = rt.run((*s)->add(sess::AddSource::metainfo(*bytes), sess::AddOptions{}));
    if (!a) {
      std::fprintf(stderr, "%s\n", a.error().engine_text().c_str());
      return 1;
    }
  }
  for (int i = 0; i < 1200; ++i) {
    auto now = rt.run((*s)->list());
    if (now && !now->empty())
      std::printf("progress %llu %s\n", (unsigned long long)(*now)[0].stats.progress_bytes, sess::state_name((*now)[0].stats.state));
    std::fflush(stdout);
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}
