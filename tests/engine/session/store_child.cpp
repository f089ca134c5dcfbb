// A session in its own process, for the kill-during-a-burst tests of the store. Modes:
//   add FIRST COUNT   adds generated torrents FIRST.. one by one
//   remove            forgets every listed torrent one by one
//   store-pause N     N threads pause and resume every stored torrent through the store itself,
//                     at once, for 20 rounds (paused in the first)
// and prints "ack ID" after each change the session acknowledged, until done or killed.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "generated_torrent.hpp"
#include "session_harness.hpp"

namespace sess = velmora::engine::session;

// Changes from many threads at once, so that they meet while one commits and go in groups.
int store_pause(const char* folder, int threads) {
  auto store = sess::Store::open(folder);
  if (!store) return 1;
  auto stored = (*store)->load();
  if (!stored) return 1;
  std::mutex out;
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = size_t(k); i < stored->torrents.size(); i += size_t(threads)) {
          uint64_t id = stored->torrents[i].id;
          if (!(*store)->set_paused(id, round % 2 == 0)) std::_Exit(1);
          std::lock_guard lk(out);
          std::printf("ack %llu\n", (unsigned long long)id);
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  if (std::string(argv[4]) == "store-pause" && argc == 6) return store_pause(argv[1], std::stoi(argv[5]));
  velmora::test::Runtime rt;
  sess::SessionOptions o;
  o.session_folder = argv[1];
  o.output_folder = argv[2];
  o.first_port = uint16_t(std::stoi(argv[3]));
  o.enable_dht = false;
  o.enable_lsd = false;
  o.enable_utp = false;
  auto s = sess::Session::create(rt.executor(), o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().engine_text().c_str());
    return 1;
  }
  const std::string mode = argv[4];
  if (mode == "add" && argc == 7) {
    uint64_t first = std::stoull(argv[5]), count = std::stoull(argv[6]);
    for (uint64_t i = first; i < first + count; ++i) {
      sess::AddOptions a;
      a.paused = i % 2 == 0;
      auto r = rt.run((*s)->add(sess::AddSource::metainfo(velmora::test::generated_torrent(i)), a));
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().engine_text().c_str());
        return 1;
      }
      std::printf("ack %llu\n", (unsigned long long)*r->id);
      std::fflush(stdout);
    }
  } else if (mode == "remove") {
    // Everything restored first: the list grows while the rest loads in the background.
    size_t seen = 0;
    for (int k = 0; k < 600; ++k) {
      auto l = rt.run((*s)->list());
      if (l && l->size() == seen && k > 20) break;
      if (l) seen = l->size();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto l = rt.run((*s)->list());
    if (!l) return 1;
    std::printf("listed %zu\n", l->size());
    std::fflush(stdout);
    for (const auto& t : *l) {
      if (auto r = rt.run((*s)->forget(t.id)); !r) {
        std::fprintf(stderr, "%s\n", r.error().engine_text().c_str());
        return 1;
      }
      std::printf("ack %llu\n", (unsigned long long)t.id);
      std::fflush(stdout);
    }
  } else {
    return 2;
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
