// A long run of the core on a loopback swarm: `velmora_soak DIR SECONDS`.
//
// velmora-headless (product defaults, loopback only) is driven with continuous adds, removals
// (with and without files), pauses, resumes and streaming reads through the media server, against
// libtorrent seeders (rate-limited, so that downloads keep running) found through opentracker.
// Every 10 s the core's resident memory, open descriptors and threads are sampled from /proc and
// printed; at the end the growth from the end of warm-up (the first sixth, at least one minute
// when the run allows) to the end is printed against the 10 % goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_process.hpp"
#include "http_client.hpp"
#include "swarm.hpp"

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::test::CoreProcess;

namespace {

struct Sample {
  double t = 0;
  long rss_kib = 0, anon_kib = 0, fds = 0, threads = 0;
};

Sample sample(pid_t pid, double t) {
  Sample s;
  s.t = t;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (st >> key) {
    if (key == "VmRSS:") st >> s.rss_kib;
    else if (key == "RssAnon:") st >> s.anon_kib;
    else if (key == "Threads:") st >> s.threads;
    std::string rest;
    std::getline(st, rest);
  }
  std::error_code ec;
  for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != stdfs::directory_iterator(); ++it)
    ++s.fds;
  return s;
}

struct Swarm {
  std::vector<velmora::test::TorrentFile> torrents;
  std::vector<std::unique_ptr<velmora::test::Seeder>> seeders;
  std::unique_ptr<velmora::test::OpenTracker> tracker;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmora_soak DIR SECONDS [HEADLESS]\n");
    return 2;
  }
  const stdfs::path dir = argv[1];
  const double seconds = std::stod(argv[2]);
  const std::string headless = argc > 3 ? argv[3] : VELMORA_BINARY_DIR "/velmora-headless";
  std::mt19937 rng(12345);

  // Content: four torrents of one playable file and a few others each.
  constexpr int kTorrents = 4;
  std::vector<std::string> hashes;
  Swarm swarm;
  for (int i = 0; i < kTorrents; ++i) {
    const auto root = dir / "seed" / ("pack" + std::to_string(i));
    velmora::test::make_content(root, {{"movie.mp4", 24u << 20}, {"notes.txt", 5000}, {"sub/extra.bin", 4u << 20}},
                                uint32_t(i + 1));
    swarm.torrents.push_back(velmora::test::make_torrent(root, {}, 256 * 1024));
    hashes.push_back(swarm.torrents.back().info_hash);
  }
  swarm.tracker = std::make_unique<velmora::test::OpenTracker>(hashes);
  for (int i = 0; i < kTorrents; ++i) {
    const auto root = dir / "seed" / ("pack" + std::to_string(i));
    swarm.torrents[size_t(i)] = velmora::test::make_torrent(root, {swarm.tracker->announce_url()}, 256 * 1024);
    std::ofstream(dir / ("pack" + std::to_string(i) + ".torrent"), std::ios::binary) << swarm.torrents[size_t(i)].bytes;
    // About 2 MiB/s each: a download takes around 15 s and is often cut short by a removal.
    swarm.seeders.push_back(std::make_unique<velmora::test::Seeder>(swarm.torrents[size_t(i)], dir / "seed", 2 << 20));
  }

  const auto data = dir / "core";
  const auto downloads = dir / "downloads";
  stdfs::create_directories(data);
  stdfs::create_directories(downloads);
  {
    // Product defaults but for the folder and a free port.
    json s = {{"downloadLocation", downloads.string()}, {"askWhereToSave", false}, {"launchAtLogin", false},
              {"continueInBackground", true}, {"completionNotifications", true}, {"confirmRemove", true},
              {"confirmDeleteFiles", true}, {"downloadLimitKbps", 0}, {"uploadLimitKbps", 0},
              {"listeningPort", velmora::test::free_port()}, {"incomingConnections", true}, {"appearance", "system"}};
    std::ofstream(data / "settings.json") << s.dump(2);
  }
  CoreProcess core(headless, data, dir);
  if (!core.ready(60s)) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }

  int next_id = 1;
  auto call = [&](const std::string& cmd, json args) -> std::optional<json> {
    int id = next_id++;
    if (!core.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}})) return std::nullopt;
    return core.answer(id, 120s);
  };

  std::map<int, uint64_t> ids;  // pack index -> torrent id
  std::map<int, stdfs::path> folders;  // pack index -> its download folder
  int adds = 0;
  std::map<std::string, int> counts;
  std::vector<Sample> samples;
  const auto t0 = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  // Sampled on a thread of its own, so that a slow command does not delay a sample. RSS includes
  // the torrents' memory-mapped file pages, which come and go with the torrents; RssAnon is the
  // core's own memory.
  std::printf("%8s %10s %12s %6s %8s\n", "t (s)", "RSS (KiB)", "anon (KiB)", "fds", "threads");
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    for (auto next = t0; !done; next += 10s) {
      while (!done && Clock::now() < next) std::this_thread::sleep_for(50ms);
      if (done) break;
      Sample s = sample(core.pid(), elapsed());
      std::printf("%8.0f %10ld %12ld %6ld %8ld\n", s.t, s.rss_kib, s.anon_kib, s.fds, s.threads);
      std::fflush(stdout);
      samples.push_back(s);
    }
  });
  while (elapsed() < seconds) {
    const int pack = int(rng() % kTorrents);
    const auto it = ids.find(pack);
    std::optional<json> r;
    std::string what;
    if (it == ids.end()) {
      what = "add";
      // A folder of its own each time: files kept by a removal would refuse the next add.
      const auto folder = downloads / std::to_string(++adds);
      r = call("add_torrent", {{"request",
                                {{"source", {{"kind", "file"}, {"value", (dir / ("pack" + std::to_string(pack) + ".torrent")).string()}}},
                                 {"destination", folder.string()},
                                 {"fileIndices", json::array()}}}});
      if (r && r->contains("ok")) {
        ids[pack] = (*r)["ok"]["id"].get<uint64_t>();
        folders[pack] = folder;
      }
    } else {
      switch (rng() % 5) {
        case 0:
        {
          what = "remove";
          const bool with_files = rng() % 2;
          r = call("remove_torrent", {{"id", it->second}, {"deleteFiles", with_files}});
          ids.erase(it);
          std::error_code ec;
          if (!with_files) stdfs::remove_all(folders[pack], ec);  // kept files, cleared by us
          break;
        }
        case 1:
          what = "pause";
          r = call("pause_torrent", {{"id", it->second}});
          break;
        case 2:
          what = "resume";
          r = call("resume_torrent", {{"id", it->second}});
          break;
        default: {
          what = "stream";
          auto details = call("torrent_details", {{"id", it->second}});
          uint64_t file = 0;
          if (details && details->contains("ok")) {
            const auto& files = (*details)["ok"]["files"];
            for (size_t i = 0; i < files.size(); ++i)
              if (files[i].value("name", "").ends_with("movie.mp4")) file = i;
          }
          r = call("media_stream_url", {{"id", it->second}, {"fileId", file}});
          if (r && r->contains("ok")) {
            // One range read while the download may still be running; a bounded wait.
            const std::string url = (*r)["ok"];
            auto rest = url.substr(std::string("http://127.0.0.1:").size());
            uint16_t port = uint16_t(std::stoi(rest.substr(0, rest.find('/'))));
            try {
              // A range the download has not reached waits for it; the player would give up too.
              media_test::Connection c(port, 3);
              uint64_t from = uint64_t(rng() % (24u << 20));
              auto reply = c.request("GET", rest.substr(rest.find('/')),
                                     {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 65535)}});
              if (reply.status != 206) ++counts["stream-status-" + std::to_string(reply.status)];
            } catch (const std::exception& e) {
              ++counts[std::string("stream-") + e.what()];
            }
          }
        }
      }
    }
    ++counts[what + (r && r->contains("ok") ? "" : "-refused")];
    // Drain events (snapshots) so that the pipe never fills.
    while (core.next(0ms)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
  }
  done = true;
  sampler.join();
  samples.push_back(sample(core.pid(), elapsed()));

  for (const auto& [k, v] : counts) std::printf("%s: %d\n", k.c_str(), v);
  // Growth from the end of warm-up to the end, on the mean of three samples at each end.
  const double warm = std::max(std::min(60.0, seconds / 2), seconds / 6);
  std::vector<Sample> after;
  for (const auto& s : samples)
    if (s.t >= warm) after.push_back(s);
  if (after.size() >= 6) {
    auto mean = [](auto first, auto last, long Sample::*m) {
      double sum = 0;
      int n = 0;
      for (auto i = first; i != last; ++i, ++n) sum += double((*i).*m);
      return sum / n;
    };
    for (auto [name, m] : {std::pair{"RSS", &Sample::rss_kib}, {"RssAnon", &Sample::anon_kib}, {"open files", &Sample::fds}, {"threads", &Sample::threads}}) {
      double a = mean(after.begin(), after.begin() + 3, m), b = mean(after.end() - 3, after.end(), m);
      std::printf("%s growth after %.0f s of warm-up over %.0f s: %.1f%% (%.0f -> %.0f; goal <= 10%%)\n", name, warm,
                  seconds - warm, (b - a) / a * 100, a, b);
    }
  } else {
    std::printf("run too short to compute growth\n");
  }
  core.kill();
  return 0;
}
