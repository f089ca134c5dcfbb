// One loopback download through our Session at the product's transport settings (uTP on; DHT
// without bootstrap nodes and LSD off, to stay on loopback): adds
// TORRENT into OUT with its state in SESSION, waits until finished, and prints
// "seconds S peak_rss_mib R peak_anon_mib A" (peaks of VmRSS and RssAnon, sampled every 100 ms).
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "session_harness.hpp"
#include "support/fs.hpp"

using namespace std::chrono_literals;
namespace sess = velmora::engine::session;

static void sample(double& rss, double& anon) {
  std::ifstream f("/proc/self/status");
  std::string key;
  double kb;
  std::string unit;
  while (f >> key) {
    if (key == "VmRSS:" && f >> kb >> unit) rss = std::max(rss, kb / 1024);
    else if (key == "RssAnon:" && f >> kb >> unit) anon = std::max(anon, kb / 1024);
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TORRENT OUT SESSION\n", argv[0]);
    return 2;
  }
  velmora::test::Runtime rt;
  sess::SessionOptions o;
  o.output_folder = argv[2];
  o.session_folder = argv[3];
  o.first_port = velmora::test::free_port();
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  auto bytes = velmora::fs::read_file(argv[1]);
  if (!bytes) return 1;
  auto start = std::chrono::steady_clock::now();
  auto s = sess::Session::create(rt.executor(), o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().engine_text().c_str());
    return 1;
  }
  auto a = rt.run((*s)->add(sess::AddSource::metainfo(*bytes), sess::AddOptions{}));
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().engine_text().c_str());
    return 1;
  }
  double rss = 0, anon = 0;
  bool done = false;
  for (int i = 0; i < 6000 && !done; ++i) {
    auto st = rt.run((*s)->stats(*a->id));
    done = st && st->finished;
    sample(rss, anon);
    if (!done) std::this_thread::sleep_for(100ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "download did not finish\n");
    return 1;
  }
  std::printf("seconds %.3f peak_rss_mib %.0f peak_anon_mib %.0f\n", secs, rss, anon);
  return 0;
}
